-- The tracker's tables: contracts, time blocks, consents and the portal's device sessions,
-- with the integrity of the proof enforced by the database itself.

create table public.contracts (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  title text not null default '',
  client_name text not null default '',
  -- double precision, so that PostgREST answers JSON numbers the application reads as is.
  hourly_rate double precision not null default 0 check (hourly_rate >= 0),
  weekly_limit_hours double precision check (weekly_limit_hours is null or weekly_limit_hours > 0),
  ai_summary_enabled boolean not null default false,
  status text not null default 'active' check (status in ('active', 'inactive')),
  created_at timestamptz not null default now()
);

create index contracts_user on public.contracts (user_id);

-- One closed ten-minute block, exactly the twelve keys the application uploads, plus the
-- moment its capture was deleted. The id is the upsert key.
create table public.time_blocks (
  id uuid primary key,
  contract_id uuid not null references public.contracts (id) on delete cascade,
  block_start timestamptz not null,
  tracked_secs integer not null,
  source text not null,
  memo text,
  active_window_title text,
  screenshot_path text,
  thumbnail_path text,
  screenshot_missing boolean not null default false,
  capture_withheld boolean not null default false,
  captured_at timestamptz,
  deleted_at timestamptz,
  constraint time_blocks_start_on_grid
    check (mod(extract(epoch from block_start), 600) = 0),
  constraint time_blocks_tracked_secs_range check (tracked_secs between 0 and 600),
  constraint time_blocks_source_known check (source in ('tracked', 'manual')),
  -- Object paths stay inside the row's own contract folder: the contract id, then segments of
  -- letters, digits, ".", "_" and "-" that never start with a dot (no "." or "..").
  constraint time_blocks_screenshot_in_contract_folder check (
    screenshot_path is null
    or screenshot_path ~ ('^' || contract_id::text || '(/[A-Za-z0-9_-][A-Za-z0-9._-]*)+$')),
  constraint time_blocks_thumbnail_in_contract_folder check (
    thumbnail_path is null
    or thumbnail_path ~ ('^' || contract_id::text || '(/[A-Za-z0-9_-][A-Za-z0-9._-]*)+$'))
);

-- The application reads and the totals group blocks by contract and start.
create index time_blocks_contract_start on public.time_blocks (contract_id, block_start);

-- No user records more than 600 seconds in one slot, whatever the number of blocks or devices.
-- Deleted captures keep their block but no longer count. A transaction-scoped advisory lock
-- per user and slot makes two concurrent writes of one slot wait for each other.
create function public.time_blocks_enforce_slot_limit()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
  owner uuid;
  others bigint;
begin
  if new.deleted_at is not null then
    return new;
  end if;
  select c.user_id into owner from public.contracts c where c.id = new.contract_id;
  if owner is null then
    return new;  -- the foreign key reports the missing contract
  end if;
  perform pg_advisory_xact_lock(
    hashtextextended(owner::text || '@' || extract(epoch from new.block_start)::text, 0));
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

create trigger time_blocks_slot_limit
before insert or update of block_start, tracked_secs, contract_id, deleted_at
on public.time_blocks
for each row execute function public.time_blocks_enforce_slot_limit();

-- One row per user and document, written by the portal with the service key.
create table public.policy_consents (
  id bigint generated always as identity primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  document text not null check (document <> ''),
  accepted_at timestamptz not null default now(),
  unique (user_id, document)
);

-- The portal's device sessions: one signed-in device per account. The row names the auth
-- session (the access token's "session_id" claim) that currently holds the account; a check-in
-- from any other session is answered "superseded". Written and read with the service key only.
create table public.tracker_device_sessions (
  user_id uuid primary key references auth.users (id) on delete cascade,
  auth_session_id uuid not null,
  registered_at timestamptz not null default now(),
  last_seen_at timestamptz not null default now()
);
