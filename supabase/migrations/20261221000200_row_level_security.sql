-- Who may read and write what. A Supabase project grants every privilege on new tables in
-- public to anon and authenticated by default, so each table starts from nothing here.

revoke all on public.contracts, public.time_blocks, public.policy_consents,
  public.tracker_device_sessions, public.contract_daily_totals, public.contract_weekly_totals,
  public.contract_monthly_totals
from anon, authenticated;

grant all on public.contracts, public.time_blocks, public.policy_consents,
  public.tracker_device_sessions
to service_role;
grant select on public.contract_daily_totals, public.contract_weekly_totals,
  public.contract_monthly_totals
to authenticated, service_role;

alter table public.contracts enable row level security;
alter table public.time_blocks enable row level security;
alter table public.policy_consents enable row level security;
alter table public.tracker_device_sessions enable row level security;

-- Does the signed-in user own this contract? Runs with the caller's rights, so it sees only
-- contracts the caller may read anyway.
create function public.owns_contract(contract uuid)
returns boolean
language sql
stable
security invoker
set search_path = ''
as $$
  select exists (
    select 1 from public.contracts c
    where c.id = contract and c.user_id = (select auth.uid()));
$$;

revoke all on function public.owns_contract(uuid) from public, anon;
grant execute on function public.owns_contract(uuid) to authenticated, service_role;

-- Contracts and consents: read own rows; written only with the service key.
grant select on public.contracts to authenticated;
create policy contracts_read_own on public.contracts
  for select to authenticated
  using (user_id = (select auth.uid()));

grant select on public.policy_consents to authenticated;
create policy policy_consents_read_own on public.policy_consents
  for select to authenticated
  using (user_id = (select auth.uid()));

-- Blocks: read, insert, merge-upsert and update only blocks of own contracts; never delete.
-- An upsert over another user's block id fails the update policy's USING check on the row in
-- place; moving a block onto someone else's contract fails its WITH CHECK.
grant select, insert, update on public.time_blocks to authenticated;
create policy time_blocks_read_own on public.time_blocks
  for select to authenticated
  using (public.owns_contract(contract_id));
create policy time_blocks_insert_own on public.time_blocks
  for insert to authenticated
  with check (public.owns_contract(contract_id));
create policy time_blocks_update_own on public.time_blocks
  for update to authenticated
  using (public.owns_contract(contract_id))
  with check (public.owns_contract(contract_id));

-- tracker_device_sessions has no policy at all: only the service key reaches it.
