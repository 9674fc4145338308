-- The slot rule, mended in three ways, and the screenshot bucket's name rule made as strict as
-- the row check on the object paths.
--
-- 1. The rule runs with the caller's rights. A user sees only their own contracts and blocks,
--    so a block on another user's contract finds no owner, passes the trigger untouched and
--    meets the row-level security refusal (42501) that tells nothing about that user's slot.
--    The service role bypasses row-level security and keeps the full check.
-- 2. A block more than one slot ahead of the server's clock, with 15 minutes allowed for a
--    fast device clock, is refused with 22008 (datetime_field_overflow). The code is a data
--    exception on purpose, not an integrity violation (class 23): the application gives up on
--    a block refused with class 23, while this block becomes acceptable as the server's clock
--    moves on, so the application keeps it queued and sends it again.
-- 3. Writers of one user's slot are put in line by a lock row that each of them updates before
--    summing. Under READ COMMITTED the second writer waits and then sums with the first one's
--    block visible; under REPEATABLE READ and SERIALIZABLE its update of a row changed by a
--    transaction it cannot see fails with a serialization failure (40001), so two writers can
--    never both add to one slot from snapshots that miss each other.

create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to authenticated, service_role;

-- One row per user and slot ever written; "writes" only changes so that writers conflict.
create table private.time_block_slot_locks (
  user_id uuid not null references auth.users (id) on delete cascade,
  block_start timestamptz not null,
  writes bigint not null default 1,
  primary key (user_id, block_start)
);

alter table private.time_block_slot_locks enable row level security;
revoke all on private.time_block_slot_locks from public, anon, authenticated;
grant select, insert, update on private.time_block_slot_locks to authenticated, service_role;
create policy time_block_slot_locks_own on private.time_block_slot_locks
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));

create or replace function public.time_blocks_enforce_slot_limit()
returns trigger
language plpgsql
security invoker
set search_path = ''
as $$
declare
  owner uuid;
  others bigint;
  placed boolean := true;
begin
  -- Seen with the caller's rights: another user's contract has no owner here.
  select c.user_id into owner from public.contracts c where c.id = new.contract_id;
  if owner is null or new.block_start is null then
    return new;  -- row-level security, the foreign key or the not-null constraint refuses it
  end if;
  -- An update that keeps its start is not refused for it.
  if tg_op = 'UPDATE' then
    placed := new.block_start is distinct from old.block_start;
  end if;
  if placed and new.block_start > now() + interval '25 minutes' then
    raise exception 'the slot starting % lies beyond the server''s clock', new.block_start
      using errcode = 'datetime_field_overflow';
  end if;
  if new.deleted_at is not null then
    return new;
  end if;
  insert into private.time_block_slot_locks as l (user_id, block_start)
  values (owner, new.block_start)
  on conflict (user_id, block_start) do update set writes = l.writes + 1;
  select coalesce(sum(b.tracked_secs), 0) into others
  from public.time_blocks b
  join public.contracts c on c.id = b.contract_id
  where c.user_id = owner
    and b.block_start = new.block_start
    and b.id <> new.id
    and b.deleted_at is null;
  if others + new.tracked_secs > 600 then
    raise exception 'the slot starting % already holds % of its 600 seconds', new.block_start, others
      using errcode = 'check_violation';
  end if;
  return new;
end;
$$;

revoke all on function public.time_blocks_enforce_slot_limit() from public, anon, authenticated;

-- Is the object's first folder a contract the signed-in user owns, and is every segment of
-- the name a real one? An empty segment, "." or ".." would let a name point elsewhere than it
-- seems to.
create or replace function public.owns_contract_folder(object_name text)
returns boolean
language sql
stable
security invoker
set search_path = ''
as $$
  select position('/' in object_name) > 1
    and not exists (
      select 1 from unnest(string_to_array(object_name, '/')) as segment
      where segment in ('', '.', '..'))
    and exists (
      select 1 from public.contracts c
      where c.user_id = (select auth.uid())
        and c.id::text = split_part(object_name, '/', 1));
$$;
