-- Clients invited to one contract read that contract's diary and nothing else, never write,
-- and lose the access when the invitation is revoked. One transaction, rolled back.
begin;
create extension if not exists pgtap;

select plan(30);

-- Contractor C with two contracts (the client is invited to the first), client V, an
-- outsider O, and a block and a screenshot on each of C's contracts.
insert into auth.users (id, email) values
  ('cccccccc-0000-4000-8000-00000000000c', 'c@quorvel.test'),
  ('eeeeeeee-0000-4000-8000-00000000000e', 'Client@Quorvel.test'),
  ('00000000-0000-4000-8000-0000000000ff', 'o@quorvel.test');
insert into public.contracts (id, user_id, title, client_name, hourly_rate) values
  ('c0000000-0000-4000-8000-0000000000c1', 'cccccccc-0000-4000-8000-00000000000c', 'Shown', 'V Ltd', 50),
  ('c0000000-0000-4000-8000-0000000000c2', 'cccccccc-0000-4000-8000-00000000000c', 'Other', 'W Ltd', 80);
insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source) values
  ('c1000000-0000-4000-8000-000000000001', 'c0000000-0000-4000-8000-0000000000c1',
   '2026-01-05 10:00:00+00', 600, 'tracked'),
  ('c2000000-0000-4000-8000-000000000001', 'c0000000-0000-4000-8000-0000000000c2',
   '2026-01-05 11:00:00+00', 300, 'tracked');
insert into storage.objects (bucket_id, name) values
  ('tracker-screenshots', 'c0000000-0000-4000-8000-0000000000c1/2026-01-05/c1.webp'),
  ('tracker-screenshots', 'c0000000-0000-4000-8000-0000000000c2/2026-01-05/c2.webp');

create function pg_temp.act_as(who uuid) returns void language sql as $$
  select set_config('role', 'authenticated', true),
         set_config('request.jwt.claims',
                    json_build_object('sub', who, 'role', 'authenticated')::text, true);
$$;

-- The contractor invites the client's address (any case) to the first contract.
select pg_temp.act_as('cccccccc-0000-4000-8000-00000000000c');
select isnt(portal.invite_viewer('c0000000-0000-4000-8000-0000000000c1', ' client@quorvel.TEST '),
  null, 'the contractor invites an address to a contract');
select is(portal.invite_viewer('c0000000-0000-4000-8000-0000000000c1', 'client@quorvel.test'),
  (select id from public.contract_viewers), 'inviting the same address again keeps one invitation');
select results_eq($$select email, viewer_id from public.contract_viewers$$,
  $$values ('client@quorvel.test'::text, null::uuid)$$,
  'the contractor reads the invitation, stored in lower case, not yet accepted');
select throws_ok($$select portal.invite_viewer('c0000000-0000-4000-8000-0000000000c1', 'not an address')$$,
  '23514', null, 'an invitation needs an email address');
reset role;

-- Before accepting, the client sees nothing.
select pg_temp.act_as('eeeeeeee-0000-4000-8000-00000000000e');
select is_empty($$select 1 from public.time_blocks$$, 'an invitation not yet accepted shows no blocks');
select is(portal.accept_invitations(), 1, 'the client accepts the invitation to their own address');
select is(portal.accept_invitations(), 0, 'accepting again changes nothing');

-- A viewer sees only the contract they were invited to, and its blocks, totals and pictures.
select results_eq($$select id from public.contracts$$,
  $$values ('c0000000-0000-4000-8000-0000000000c1'::uuid)$$,
  'the viewer reads only the contract they were invited to');
select results_eq($$select id from public.time_blocks$$,
  $$values ('c1000000-0000-4000-8000-000000000001'::uuid)$$,
  'the viewer reads that contract''s blocks and no other');
select results_eq($$select contract_id, tracked_secs from public.contract_daily_totals$$,
  $$values ('c0000000-0000-4000-8000-0000000000c1'::uuid, 600::bigint)$$,
  'the daily totals show the invited contract only');
select results_eq($$select contract_id, tracked_secs from public.contract_weekly_totals$$,
  $$values ('c0000000-0000-4000-8000-0000000000c1'::uuid, 600::bigint)$$,
  'the weekly totals show the invited contract only');
select results_eq($$select name from storage.objects$$,
  $$values ('c0000000-0000-4000-8000-0000000000c1/2026-01-05/c1.webp'::text)$$,
  'the viewer reads the screenshots of the invited contract''s folder only');
select results_eq($$select contract_id, email from public.contract_viewers$$,
  $$values ('c0000000-0000-4000-8000-0000000000c1'::uuid, 'client@quorvel.test'::text)$$,
  'the viewer reads their own invitation');
select is_empty($$select 1 from public.contracts where id = 'c0000000-0000-4000-8000-0000000000c2'$$,
  'the contractor''s other contract stays hidden');
select is_empty($$select 1 from public.contract_monthly_totals where contract_id = 'c0000000-0000-4000-8000-0000000000c2'$$,
  'the other contract''s totals stay hidden');

-- A viewer cannot write anything.
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values ('c1000000-0000-4000-8000-000000000002', 'c0000000-0000-4000-8000-0000000000c1', '2026-01-05 10:10:00+00', 60, 'manual')$$,
  '42501', null, 'the viewer cannot add a block to the invited contract');
select is_empty($$update public.time_blocks set deleted_at = now() returning id$$,
  'the viewer cannot mark a capture deleted');
select throws_ok($$update public.contracts set hourly_rate = 999$$,
  '42501', null, 'the viewer cannot change the contract');
select throws_ok($$delete from public.time_blocks$$, '42501', null, 'the viewer cannot delete blocks');
select throws_ok($$update public.contract_viewers set revoked_at = null$$,
  '42501', null, 'the viewer cannot change an invitation');
select is_empty($$delete from storage.objects returning name$$,
  'the viewer cannot remove a screenshot');
select throws_ok($$insert into storage.objects (bucket_id, name) values ('tracker-screenshots', 'c0000000-0000-4000-8000-0000000000c1/2026-01-05/x.webp')$$,
  '42501', null, 'the viewer cannot store a picture in the contract''s folder');
select throws_ok($$select portal.invite_viewer('c0000000-0000-4000-8000-0000000000c1', 'friend@quorvel.test')$$,
  'P0002', 'no such contract', 'the viewer cannot invite others');
select is(portal.revoke_viewer((select id from public.contract_viewers)), false,
  'the viewer cannot revoke (or renew) an invitation');
reset role;

-- An outsider neither sees the contract nor can accept someone else's invitation.
select pg_temp.act_as('00000000-0000-4000-8000-0000000000ff');
select is(portal.accept_invitations(), 0, 'an outsider accepts nothing');
select is_empty($$select 1 from public.time_blocks$$, 'an outsider reads no blocks');
reset role;

-- A revoked invitation ends the access.
select pg_temp.act_as('cccccccc-0000-4000-8000-00000000000c');
select is(portal.revoke_viewer((select id from public.contract_viewers)), true,
  'the contractor revokes the invitation');
reset role;
select pg_temp.act_as('eeeeeeee-0000-4000-8000-00000000000e');
select is_empty($$select 1 from public.time_blocks union all select 1 from public.contracts
  union all select 1 from public.contract_daily_totals union all select 1 from storage.objects$$,
  'after the revocation the client reads no contract, block, total or picture');
select is(portal.accept_invitations(), 0, 'a revoked invitation cannot be accepted again');
reset role;

-- The contractor's own reading is unchanged by the rules above.
select pg_temp.act_as('cccccccc-0000-4000-8000-00000000000c');
select is((select count(*)::int from public.time_blocks), 2, 'the contractor still reads both contracts'' blocks');
reset role;

select * from finish();
rollback;
