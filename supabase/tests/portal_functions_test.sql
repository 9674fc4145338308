-- The portal's security-definer functions, checked with pgTAP as two users and as anon: each
-- acts only for auth.uid(), device sessions follow the newest sign-in, consents are kept once.
-- Everything happens in one transaction that is rolled back.
begin;
create extension if not exists pgtap;

select plan(43);

insert into auth.users (id, email) values
  ('aaaaaaaa-0000-4000-8000-00000000000a', 'a@quorvel.test'),
  ('bbbbbbbb-0000-4000-8000-00000000000b', 'b@quorvel.test');
insert into public.contracts (id, user_id, title, ai_summary_enabled) values
  ('a0000000-0000-4000-8000-0000000000a1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'A one', false),
  ('b0000000-0000-4000-8000-0000000000b1', 'bbbbbbbb-0000-4000-8000-00000000000b', 'B one', true);

-- What anyone may call.
select ok(not has_function_privilege('anon', 'portal.check_in_device_session()', 'execute'),
  'anon cannot check in');
select ok(not has_function_privilege('anon', 'portal.record_consents(text[])', 'execute'),
  'anon cannot record consents');
select ok(not has_function_privilege('authenticated', 'portal.caller_session()', 'execute'),
  'the helper is not callable by users');
select ok(has_function_privilege('authenticated', 'portal.set_ai_summary(uuid, boolean)', 'execute'),
  'users may call the switch');
select is((select count(*)::int from pg_proc p join pg_namespace n on n.oid = p.pronamespace
           where n.nspname = 'portal' and not (p.prosecdef
             and coalesce(array_to_string(p.proconfig, ','), '') = 'search_path=""')),
  0, 'every portal function is security definer with a fixed empty search_path');
select ok(not has_table_privilege('authenticated', 'portal.seen_sessions', 'select'),
  'users cannot read the seen sessions');

set local role authenticated;

-- Not signed in: every function refuses.
set local request.jwt.claims to '{"role":"authenticated"}';
select throws_ok($$select portal.check_in_device_session()$$, '42501', 'not signed in',
  'check-in without a user is refused');
select throws_ok($$select portal.record_consents(array['capture'])$$, '42501', 'not signed in',
  'consent without a user is refused');
select throws_ok($$select portal.summaries_enabled('a0000000-0000-4000-8000-0000000000a1')$$,
  '42501', 'not signed in', 'reading the switch without a user is refused');

-- A signs in on a first device.
set local request.jwt.claims to '{"sub":"aaaaaaaa-0000-4000-8000-00000000000a","role":"authenticated","session_id":"5e550000-0000-4000-8000-000000000001"}';
select is(portal.check_in_device_session(), 'current', 'a first sign-in is current');
select is(portal.check_in_device_session(), 'current', 'and stays current');
set local request.jwt.claims to '{"sub":"aaaaaaaa-0000-4000-8000-00000000000a","role":"authenticated"}';
select throws_ok($$select portal.check_in_device_session()$$, '22023', NULL,
  'a token without session_id cannot check in');

-- A signs in on a second device: the newest sign-in takes the account.
set local request.jwt.claims to '{"sub":"aaaaaaaa-0000-4000-8000-00000000000a","role":"authenticated","session_id":"5e550000-0000-4000-8000-000000000002"}';
select is(portal.check_in_device_session(), 'current', 'the second device is current');
set local request.jwt.claims to '{"sub":"aaaaaaaa-0000-4000-8000-00000000000a","role":"authenticated","session_id":"5e550000-0000-4000-8000-000000000001"}';
select is(portal.check_in_device_session(), 'superseded', 'the first device is superseded');
select is(portal.check_in_device_session(), 'superseded', 'and cannot take the account back');

-- B names A's session id: refused, and A keeps its account.
set local request.jwt.claims to '{"sub":"bbbbbbbb-0000-4000-8000-00000000000b","role":"authenticated","session_id":"5e550000-0000-4000-8000-000000000002"}';
select is(portal.check_in_device_session(), 'ended', 'another user''s session id is refused');
select lives_ok($$select portal.release_device_session()$$, 'B releasing A''s session id runs');
set local request.jwt.claims to '{"sub":"aaaaaaaa-0000-4000-8000-00000000000a","role":"authenticated","session_id":"5e550000-0000-4000-8000-000000000002"}';
select is(portal.check_in_device_session(), 'current', 'but does not release it');

-- A signs out on the second device.
select lives_ok($$select portal.release_device_session()$$, 'A releases its session');
select is(portal.check_in_device_session(), 'ended', 'a released session is refused');
reset role;
select is((select count(*)::int from public.tracker_device_sessions
           where user_id = 'aaaaaaaa-0000-4000-8000-00000000000a'), 0,
  'the release frees the account');
set local role authenticated;
set local request.jwt.claims to '{"sub":"aaaaaaaa-0000-4000-8000-00000000000a","role":"authenticated","session_id":"5e550000-0000-4000-8000-000000000001"}';
select is(portal.check_in_device_session(), 'superseded',
  'an older session stays superseded after the newer one left');

-- Consents: once per document and user.
select is(portal.record_consents(array['capture', 'terms']), array['capture', 'terms'],
  'the documents are answered as given');
select lives_ok($$select portal.record_consents(array['capture'])$$, 'recording again runs');
select throws_ok($$select portal.record_consents(array[]::text[])$$, '22023', NULL,
  'no documents is refused');
select throws_ok($$select portal.record_consents(array[''])$$, '22023', NULL,
  'an empty name is refused');
select throws_ok($$select portal.record_consents(array[null]::text[])$$, '22023', NULL,
  'a null name is refused');
select results_eq($$select document from public.policy_consents order by document$$,
  $$values ('capture'::text), ('terms')$$, 'one row per document for A');

-- The AI switch: only on the caller's own contract.
select is(portal.set_ai_summary('a0000000-0000-4000-8000-0000000000a1', true), true,
  'A switches its own contract on');
select is(portal.summaries_enabled('a0000000-0000-4000-8000-0000000000a1'), true,
  'and reads it back');
select is(portal.set_ai_summary('b0000000-0000-4000-8000-0000000000b1', false), null,
  'A cannot switch B''s contract');
select is(portal.summaries_enabled('b0000000-0000-4000-8000-0000000000b1'), null,
  'nor read B''s switch');
reset role;
select is((select ai_summary_enabled from public.contracts
           where id = 'b0000000-0000-4000-8000-0000000000b1'), true,
  'B''s contract is unchanged');
select is((select count(*)::int from public.policy_consents
           where user_id = 'bbbbbbbb-0000-4000-8000-00000000000b'), 0,
  'B has no consents from A''s calls');

-- Failed browser sign-ins: only the service role counts them, five per account and twenty per
-- address in a window.
reset role;
select ok(not has_function_privilege('authenticated', 'portal.note_sign_in_failure(text, text)', 'execute'),
  'users cannot count failures');
select ok(not has_function_privilege('anon', 'portal.sign_in_allowed(text, text)', 'execute'),
  'anon cannot read the counts');
set local role service_role;
select ok(portal.sign_in_allowed('192.0.2.1', 'a@quorvel.test'), 'a first attempt is allowed');
select lives_ok($$select portal.note_sign_in_failure('192.0.2.1', 'A@Quorvel.test') from generate_series(1, 4)$$,
  'four failures are counted');
select ok(portal.sign_in_allowed('192.0.2.9', 'a@quorvel.test'), 'four failures still allow the account');
select lives_ok($$select portal.note_sign_in_failure('192.0.2.2', 'a@quorvel.test')$$,
  'a fifth from another address');
select ok(not portal.sign_in_allowed('192.0.2.9', 'A@QUORVEL.TEST'),
  'five failures lock the account whatever the address or case');
select ok(portal.sign_in_allowed('192.0.2.1', 'b@quorvel.test'), 'the address may still try another account');
reset role;
update portal.sign_in_failures set window_started_at = now() - interval '16 minutes';
set local role service_role;
select ok(portal.sign_in_allowed('192.0.2.9', 'a@quorvel.test'), 'the window passes');

select * from finish();
rollback;
