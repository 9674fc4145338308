-- Row-level security, grants, integrity checks, views and storage policies of the migrations,
-- checked with pgTAP as two users, as anon and as the service role. Everything happens in one
-- transaction that is rolled back.
begin;
create extension if not exists pgtap;

select plan(85);

-- A refusal as its SQLSTATE and message, or "stored": what a caller learns from a write.
create function pg_temp.refusal(statement text) returns text language plpgsql as $fn$
begin
  execute statement;
  return 'stored';
exception when others then
  return sqlstate || '|' || sqlerrm;
end;
$fn$;
-- The insert of one tracked block, for statements built from computed times.
create function pg_temp.block_insert(id uuid, contract uuid, start timestamptz, secs int)
returns text language sql as $fn$
  select format('insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source) '
                'values (%L, %L, %L, %s, ''tracked'')', id, contract, start, secs);
$fn$;
-- The start of the slot that begins this many seconds after the current one.
create function pg_temp.slot(offset_secs int) returns timestamptz language sql as $fn$
  select to_timestamp(floor(extract(epoch from now()) / 600) * 600 + offset_secs);
$fn$;
set local timezone to 'UTC';

-- Two users with a contract, a consent, a block and a stored object each.
insert into auth.users (id, email) values
  ('aaaaaaaa-0000-4000-8000-00000000000a', 'a@quorvel.test'),
  ('bbbbbbbb-0000-4000-8000-00000000000b', 'b@quorvel.test');
insert into public.contracts (id, user_id, title, client_name, hourly_rate) values
  ('a0000000-0000-4000-8000-0000000000a1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'A one', 'X', 60),
  ('a0000000-0000-4000-8000-0000000000a2', 'aaaaaaaa-0000-4000-8000-00000000000a', 'A two', 'Y', 90),
  ('b0000000-0000-4000-8000-0000000000b1', 'bbbbbbbb-0000-4000-8000-00000000000b', 'B one', 'Z', 120);
insert into public.policy_consents (user_id, document) values
  ('aaaaaaaa-0000-4000-8000-00000000000a', 'capture'),
  ('bbbbbbbb-0000-4000-8000-00000000000b', 'capture');
insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source) values
  ('a1000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-0000000000a1',
   '2026-01-05 10:00:00+00', 600, 'tracked'),
  ('b1000000-0000-4000-8000-000000000001', 'b0000000-0000-4000-8000-0000000000b1',
   '2026-01-05 10:20:00+00', 300, 'tracked');
insert into storage.objects (bucket_id, name) values
  ('tracker-screenshots', 'a0000000-0000-4000-8000-0000000000a1/2026-01-05/a.webp'),
  ('tracker-screenshots', 'b0000000-0000-4000-8000-0000000000b1/2026-01-05/b.webp');

-- The shape the application relies on.
select has_index('public', 'time_blocks', 'time_blocks_contract_start', array['contract_id', 'block_start']);
select col_type_is('public', 'time_blocks', 'tracked_secs', 'integer', 'tracked_secs is an integer');
select col_type_is('public', 'time_blocks', 'screenshot_missing', 'boolean', 'flags are booleans');
select col_type_is('public', 'contracts', 'hourly_rate', 'double precision', 'the rate is a number');
select col_type_is('public', 'contract_daily_totals', 'tracked_secs', 'bigint', 'totals count seconds as integers');
select col_type_is('public', 'contract_daily_totals', 'amount', 'double precision', 'amounts are numbers');
select is(
  (select count(*)::int from pg_class
    where relname in ('contract_daily_totals', 'contract_weekly_totals', 'contract_monthly_totals')
      and 'security_invoker=true' = any (reloptions)),
  3, 'the three totals views run with the reader''s rights');
select results_eq(
  $$select id, public, file_size_limit, allowed_mime_types from storage.buckets order by id$$,
  $$values ('desktop-releases'::text, true, null::bigint, null::text[]),
           ('tracker-screenshots', false, 20971520::bigint, array['image/webp'])$$,
  'a private WebP-only screenshot bucket and a public release bucket');

-- As user A.
set local role authenticated;
set local request.jwt.claims to '{"sub":"aaaaaaaa-0000-4000-8000-00000000000a","role":"authenticated"}';

select results_eq($$select id from public.contracts order by id$$,
  $$values ('a0000000-0000-4000-8000-0000000000a1'::uuid), ('a0000000-0000-4000-8000-0000000000a2'::uuid)$$,
  'A reads only its own contracts');
select results_eq($$select user_id from public.policy_consents$$,
  $$values ('aaaaaaaa-0000-4000-8000-00000000000a'::uuid)$$, 'A reads only its own consents');
select results_eq($$select id from public.time_blocks$$,
  $$values ('a1000000-0000-4000-8000-000000000001'::uuid)$$, 'A reads only its own blocks');
select results_eq($$select contract_id, tracked_secs from public.contract_daily_totals$$,
  $$values ('a0000000-0000-4000-8000-0000000000a1'::uuid, 600::bigint)$$,
  'the daily totals show A''s contracts only');
select is_empty($$select 1 from public.contract_weekly_totals where contract_id = 'b0000000-0000-4000-8000-0000000000b1'$$,
  'the weekly totals hide B''s contract');
select is_empty($$select 1 from public.contract_monthly_totals where contract_id = 'b0000000-0000-4000-8000-0000000000b1'$$,
  'the monthly totals hide B''s contract');

select lives_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, screenshot_path, thumbnail_path, captured_at)
  values ('a1000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 10:10:00+00', 600, 'tracked',
          'a0000000-0000-4000-8000-0000000000a1/2026-01-05/a1000000-0000-4000-8000-000000000002.webp',
          'a0000000-0000-4000-8000-0000000000a1/2026-01-05/a1000000-0000-4000-8000-000000000002-thumb.webp',
          '2026-01-05 10:19:59+00')$$,
  'A inserts a block with pictures on its own contract');
select lives_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, memo)
  values ('a1000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 10:10:00+00', 600, 'tracked', 'merged')
  on conflict (id) do update set memo = excluded.memo, tracked_secs = excluded.tracked_secs$$,
  'A merge-upserts its own block again, the slot counted once');
select is((select memo from public.time_blocks where id = 'a1000000-0000-4000-8000-000000000002'), 'merged',
  'the merge reached the row');
select lives_ok($$update public.time_blocks set deleted_at = now() where id = 'a1000000-0000-4000-8000-000000000002'$$,
  'A marks its own capture deleted');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values ('a1000000-0000-4000-8000-000000000003', 'b0000000-0000-4000-8000-0000000000b1', '2026-01-05 11:00:00+00', 60, 'tracked')$$,
  '42501', null, 'A cannot insert a block on B''s contract');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values ('b1000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 11:00:00+00', 60, 'tracked')
  on conflict (id) do update set contract_id = excluded.contract_id, memo = 'taken'$$,
  '42501', null, 'an upsert over B''s block id is refused');
select throws_ok($$update public.time_blocks set contract_id = 'b0000000-0000-4000-8000-0000000000b1'
  where id = 'a1000000-0000-4000-8000-000000000001'$$,
  '42501', null, 'A cannot move its block onto B''s contract');
select results_eq($$with changed as (update public.time_blocks set memo = 'x' where id = 'b1000000-0000-4000-8000-000000000001' returning 1) select count(*)::int from changed$$, $$values (0)$$,
  'an update of B''s block matches nothing');
select throws_ok($$delete from public.time_blocks where id = 'a1000000-0000-4000-8000-000000000001'$$,
  '42501', null, 'nobody deletes blocks, not even their own');
select throws_ok($$insert into public.contracts (user_id, title) values ('aaaaaaaa-0000-4000-8000-00000000000a', 'mine')$$,
  '42501', null, 'contracts are written with the service key only');
select throws_ok($$update public.contracts set hourly_rate = 1000 where id = 'a0000000-0000-4000-8000-0000000000a1'$$,
  '42501', null, 'A cannot raise its own rate');
select throws_ok($$insert into public.policy_consents (user_id, document) values ('aaaaaaaa-0000-4000-8000-00000000000a', 'terms')$$,
  '42501', null, 'consents are written with the service key only');
select throws_ok($$select * from public.tracker_device_sessions$$,
  '42501', null, 'device sessions are the portal''s alone');

-- Integrity of the proof, enforced whatever the client sends.
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:01+00', 60, 'tracked')$$,
  '23514', null, 'block_start must be on the 600-second grid');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:00.5+00', 60, 'tracked')$$,
  '23514', null, 'a fraction of a second is off the grid too');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:00+00', 601, 'tracked')$$,
  '23514', null, 'tracked_secs above 600 is refused');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:00+00', -1, 'tracked')$$,
  '23514', null, 'negative tracked_secs is refused');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:00+00', 60, 'automatic')$$,
  '23514', null, 'an unknown source is refused');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, screenshot_path)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:00+00', 60, 'tracked',
          'b0000000-0000-4000-8000-0000000000b1/2026-01-05/x.webp')$$,
  '23514', null, 'a screenshot path in another contract''s folder is refused');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, thumbnail_path)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:00+00', 60, 'tracked',
          'a0000000-0000-4000-8000-0000000000a1/../b0000000-0000-4000-8000-0000000000b1/x.webp')$$,
  '23514', null, 'a thumbnail path that climbs out of the folder is refused');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, screenshot_path)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 12:00:00+00', 60, 'tracked',
          'a0000000-0000-4000-8000-0000000000a1x/x.webp')$$,
  '23514', null, 'a folder that only starts with the contract id is refused');

-- At most 600 seconds per user and slot, across blocks, contracts and devices.
select lives_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values ('a1000000-0000-4000-8000-000000000010', 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 13:00:00+00', 400, 'tracked')$$,
  'the first device records 400 seconds of a slot');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values ('a1000000-0000-4000-8000-000000000011', 'a0000000-0000-4000-8000-0000000000a2', '2026-01-05 13:00:00+00', 300, 'tracked')$$,
  '23514', null, 'a second device cannot add 300 more seconds to it, even on another contract');
select lives_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values ('a1000000-0000-4000-8000-000000000011', 'a0000000-0000-4000-8000-0000000000a2', '2026-01-05 13:00:00+00', 200, 'tracked')$$,
  'but can add the 200 seconds that are left');
select throws_ok($$update public.time_blocks set tracked_secs = 401 where id = 'a1000000-0000-4000-8000-000000000010'$$,
  '23514', null, 'an update cannot push the slot over 600 seconds');
select lives_ok($$update public.time_blocks set deleted_at = now() where id = 'a1000000-0000-4000-8000-000000000011'$$,
  'a block can always be marked deleted');
select lives_ok($$update public.time_blocks set tracked_secs = 600 where id = 'a1000000-0000-4000-8000-000000000010'$$,
  'a deleted block no longer counts');
select throws_ok($$update public.time_blocks set deleted_at = null where id = 'a1000000-0000-4000-8000-000000000011'$$,
  '23514', null, 'bringing a deleted block back cannot overfill the slot');

-- Storage: only objects under a contract of one's own.
select results_eq($$select name from storage.objects$$,
  $$values ('a0000000-0000-4000-8000-0000000000a1/2026-01-05/a.webp'::text)$$, 'A sees only its own objects');
select lives_ok($$insert into storage.objects (bucket_id, name) values ('tracker-screenshots', 'a0000000-0000-4000-8000-0000000000a2/2026-01-05/n.webp')$$,
  'A uploads under its own contract');
select lives_ok($$insert into storage.objects (bucket_id, name) values ('tracker-screenshots', 'a0000000-0000-4000-8000-0000000000a2/2026-01-05/n.webp')
  on conflict (bucket_id, name) do update set updated_at = now()$$, 'A replaces its own object');
select throws_ok($$insert into storage.objects (bucket_id, name) values ('tracker-screenshots', 'b0000000-0000-4000-8000-0000000000b1/2026-01-05/n.webp')$$,
  '42501', null, 'A cannot upload under B''s contract');
select throws_ok($$insert into storage.objects (bucket_id, name) values ('tracker-screenshots', 'n.webp')$$,
  '42501', null, 'an object needs a contract folder');
select throws_ok($$insert into storage.objects (bucket_id, name) values ('desktop-releases', 'a0000000-0000-4000-8000-0000000000a1/latest.json')$$,
  '42501', null, 'users cannot publish releases');
select throws_ok($$insert into storage.objects (bucket_id, name) values ('tracker-screenshots', 'b0000000-0000-4000-8000-0000000000b1/2026-01-05/b.webp')
  on conflict (bucket_id, name) do update set updated_at = now()$$, '42501', null, 'A cannot replace B''s object');
select results_eq($$with gone as (delete from storage.objects where name like 'b0000000%' returning 1) select count(*)::int from gone$$, $$values (0)$$,
  'A cannot delete B''s object');
select results_eq($$with gone as (delete from storage.objects where name = 'a0000000-0000-4000-8000-0000000000a2/2026-01-05/n.webp' returning 1) select count(*)::int from gone$$, $$values (1)$$,
  'A deletes its own object');

-- A refusal for a block on another user's contract says nothing about that user's slot: B's
-- 10:20 slot holds 300 seconds, and no answer may tell A so.
select is(pg_temp.refusal(statement), '42501|new row violates row-level security policy for table "time_blocks"', name)
from (values
  ($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
     values ('a1000000-0000-4000-8000-000000000020', 'b0000000-0000-4000-8000-0000000000b1', '2026-01-05 10:20:00+00', 600, 'tracked')$$,
   'A filling B''s slot learns nothing of B''s seconds'),
  ($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
     values ('a1000000-0000-4000-8000-000000000020', 'b0000000-0000-4000-8000-0000000000b1', '2026-01-05 10:20:00+00', 301, 'tracked')$$,
   'one second too many on B''s slot is the same refusal'),
  ($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
     values ('a1000000-0000-4000-8000-000000000020', 'b0000000-0000-4000-8000-0000000000b1', '2026-01-05 10:20:00+00', 601, 'tracked')$$,
   'seconds out of range on B''s contract meet the ownership refusal first'),
  ($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
     values ('a1000000-0000-4000-8000-000000000020', 'b0000000-0000-4000-8000-0000000000b1', '2999-01-01 00:00:00+00', 60, 'tracked')$$,
   'a future block on B''s contract meets the ownership refusal first'),
  ($$update public.time_blocks set contract_id = 'b0000000-0000-4000-8000-0000000000b1', block_start = '2026-01-05 10:20:00+00', tracked_secs = 600
     where id = 'a1000000-0000-4000-8000-000000000001'$$,
   'moving a block into B''s full slot learns nothing of B''s seconds')
) as cases (statement, name);

-- Blocks ahead of the server's clock: the next slot is fine (a device clock may run fast by
-- up to 15 minutes), more than that is refused with a data exception, never with class 23,
-- so that the application keeps the block and sends it again later.
select is(pg_temp.refusal(pg_temp.block_insert(gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', pg_temp.slot(600), 60)),
  'stored', 'a block of the next slot is stored');
select is(left(pg_temp.refusal(statement), 6), '22008|', name)
from (values
  (pg_temp.block_insert(gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', pg_temp.slot(2400), 60),
   'a block 40 minutes ahead of the current slot is refused'),
  (pg_temp.block_insert(gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2999-01-01 00:00:00+00', 60),
   'a block in 2999 is refused'),
  (format('update public.time_blocks set block_start = %L where id = %L', pg_temp.slot(3000), 'a1000000-0000-4000-8000-000000000001'),
   'a block cannot be moved into the future')
) as cases (statement, name);
select is(pg_temp.refusal($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2999-01-01 00:00:00+00', 60, 'tracked')$$),
  '22008|the slot starting 2999-01-01 00:00:00+00 lies beyond the server''s clock',
  'the refusal names the slot');
select is(pg_temp.refusal($$update public.time_blocks set memo = 'kept' where id = 'a1000000-0000-4000-8000-000000000001'$$),
  'stored', 'an update that keeps the start is not refused for it');

-- Object names with an empty, "." or ".." segment are refused, whatever folder they start in.
select throws_ok(format('insert into storage.objects (bucket_id, name) values (''tracker-screenshots'', %L)', name),
  '42501', null, 'refused: ' || name)
from (values
  ('a0000000-0000-4000-8000-0000000000a1/../b0000000-0000-4000-8000-0000000000b1/x.webp'),
  ('a0000000-0000-4000-8000-0000000000a1/./x.webp'),
  ('a0000000-0000-4000-8000-0000000000a1/2026-01-05/..'),
  ('a0000000-0000-4000-8000-0000000000a1//x.webp'),
  ('a0000000-0000-4000-8000-0000000000a1/2026-01-05/'),
  ('a0000000-0000-4000-8000-0000000000a1/')
) as names (name);
select lives_ok($$insert into storage.objects (bucket_id, name) values ('tracker-screenshots', 'a0000000-0000-4000-8000-0000000000a1/2026-01-05/x..thumb.webp')$$,
  'dots inside a name are not a dot segment');

-- As user B, the same rules from the other side.
set local request.jwt.claims to '{"sub":"bbbbbbbb-0000-4000-8000-00000000000b","role":"authenticated"}';
select results_eq($$select id from public.contracts$$, $$values ('b0000000-0000-4000-8000-0000000000b1'::uuid)$$,
  'B reads only its own contract');
select results_eq($$select id, memo from public.time_blocks$$,
  $$values ('b1000000-0000-4000-8000-000000000001'::uuid, null::text)$$, 'B''s block is untouched by A');
select results_eq($$select contract_id, tracked_secs, amount from public.contract_daily_totals$$,
  $$values ('b0000000-0000-4000-8000-0000000000b1'::uuid, 300::bigint, 10::double precision)$$,
  'B''s totals: 300 s at 120 an hour is 10');
select results_eq($$select name from storage.objects$$,
  $$values ('b0000000-0000-4000-8000-0000000000b1/2026-01-05/b.webp'::text)$$, 'B''s object is still there');

-- Without a user the claims are empty and nothing is visible.
set local request.jwt.claims to '';
select is_empty($$select 1 from public.contracts$$, 'no claims, no contracts');

-- anon gets nothing.
reset role;
set local role anon;
select throws_ok($$select * from public.contracts$$, '42501', null, 'anon cannot read contracts');
select throws_ok($$select * from public.time_blocks$$, '42501', null, 'anon cannot read blocks');
select throws_ok($$select * from public.contract_daily_totals$$, '42501', null, 'anon cannot read daily totals');
select throws_ok($$select * from public.contract_weekly_totals$$, '42501', null, 'anon cannot read weekly totals');
select throws_ok($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'a0000000-0000-4000-8000-0000000000a1', '2026-01-05 14:00:00+00', 60, 'tracked')$$,
  '42501', null, 'anon cannot write blocks');
select is_empty($$select 1 from storage.objects$$, 'anon sees no screenshot objects');

-- The service role writes contracts and consents.
reset role;
set local role service_role;
select lives_ok($$insert into public.contracts (user_id, title, client_name, hourly_rate)
  values ('bbbbbbbb-0000-4000-8000-00000000000b', 'B two', 'W', 50)$$, 'the service role creates contracts');
select lives_ok($$insert into public.policy_consents (user_id, document) values ('bbbbbbbb-0000-4000-8000-00000000000b', 'terms')$$,
  'the service role records consents');
select throws_ok($$insert into public.policy_consents (user_id, document) values ('bbbbbbbb-0000-4000-8000-00000000000b', 'terms')$$,
  '23505', null, 'one consent row per user and document');
select is(pg_temp.refusal($$insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source)
  values (gen_random_uuid(), 'b0000000-0000-4000-8000-0000000000b1', '2026-01-05 10:20:00+00', 400, 'tracked')$$),
  '23514|the slot starting 2026-01-05 10:20:00+00 already holds 300 of its 600 seconds',
  'the service role keeps the full slot check');
select is(left(pg_temp.refusal(pg_temp.block_insert(gen_random_uuid(), 'b0000000-0000-4000-8000-0000000000b1', pg_temp.slot(2400), 60)), 6),
  '22008|', 'the service role cannot write a future block either');
reset role;

select * from finish();
rollback;
