-- Clients who may read one contract's work diary: the contractor invites an email address to
-- one contract, the client accepts by signing in with that address, the contractor may revoke
-- the invitation. An accepted, unrevoked invitation lets its user read that contract, its
-- blocks, its totals and the screenshots in its folder, and nothing else; never write.

create table public.contract_viewers (
  id uuid primary key default gen_random_uuid(),
  contract_id uuid not null references public.contracts (id) on delete cascade,
  email text not null check (email = lower(email) and email ~ '^[^@\s]+@[^@\s]+$'),
  viewer_id uuid references auth.users (id) on delete cascade,
  invited_at timestamptz not null default now(),
  accepted_at timestamptz,
  revoked_at timestamptz,
  unique (contract_id, email),
  constraint contract_viewers_accepted_has_user check ((accepted_at is null) = (viewer_id is null))
);

create index contract_viewers_viewer on public.contract_viewers (viewer_id)
  where viewer_id is not null;

revoke all on public.contract_viewers from anon, authenticated;
grant all on public.contract_viewers to service_role;
grant select on public.contract_viewers to authenticated;
alter table public.contract_viewers enable row level security;

-- May the signed-in user read this contract as an invited client? Security definer, so the
-- policies below can ask it without the tables' policies asking each other in a circle; it
-- answers only for auth.uid() itself.
create function public.views_contract(contract uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
  select exists (
    select 1 from public.contract_viewers v
    where v.contract_id = contract
      and v.viewer_id = (select auth.uid())
      and v.accepted_at is not null
      and v.revoked_at is null);
$$;

revoke all on function public.views_contract(uuid) from public, anon;
grant execute on function public.views_contract(uuid) to authenticated, service_role;

-- The same for a storage object: its first folder names the contract.
create function public.views_contract_folder(object_name text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
  select position('/' in object_name) > 1
    and exists (
      select 1 from public.contract_viewers v
      where v.contract_id::text = split_part(object_name, '/', 1)
        and v.viewer_id = (select auth.uid())
        and v.accepted_at is not null
        and v.revoked_at is null);
$$;

revoke all on function public.views_contract_folder(text) from public, anon;
grant execute on function public.views_contract_folder(text) to authenticated, service_role;

-- The contractor reads the invitations of their own contracts; a client reads their own.
create policy contract_viewers_read_owner on public.contract_viewers
  for select to authenticated
  using (public.owns_contract(contract_id));
create policy contract_viewers_read_self on public.contract_viewers
  for select to authenticated
  using (viewer_id = (select auth.uid()));

-- Read-only access of an invited client. The totals views run with the reader's rights over
-- contracts and time_blocks, so these two policies open them as well.
create policy contracts_read_invited on public.contracts
  for select to authenticated
  using (public.views_contract(id));
create policy time_blocks_read_invited on public.time_blocks
  for select to authenticated
  using (public.views_contract(contract_id));
create policy tracker_screenshots_read_invited on storage.objects
  for select to authenticated
  using (bucket_id = 'tracker-screenshots' and public.views_contract_folder(name));

-- Invites an address to one of the caller's contracts; inviting a revoked address again
-- renews the invitation (it must be accepted again). Returns the invitation's id.
create function portal.invite_viewer(contract uuid, address text)
returns uuid
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  invitation uuid;
begin
  if (select auth.uid()) is null then
    raise exception 'not signed in' using errcode = 'insufficient_privilege';
  end if;
  if not exists (select 1 from public.contracts c
                 where c.id = contract and c.user_id = (select auth.uid())) then
    raise exception 'no such contract' using errcode = 'no_data_found';
  end if;
  insert into public.contract_viewers (contract_id, email)
  values (contract, lower(trim(address)))
  on conflict (contract_id, email) do update
    set invited_at = now(), revoked_at = null, accepted_at = null, viewer_id = null
    where public.contract_viewers.revoked_at is not null
  returning id into invitation;
  if invitation is null then
    select v.id into invitation from public.contract_viewers v
    where v.contract_id = contract and v.email = lower(trim(address));
  end if;
  return invitation;
end;
$$;

-- Revokes an invitation to one of the caller's contracts; true when it was in force.
create function portal.revoke_viewer(invitation uuid)
returns boolean
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  changed int;
begin
  if (select auth.uid()) is null then
    raise exception 'not signed in' using errcode = 'insufficient_privilege';
  end if;
  update public.contract_viewers v set revoked_at = now()
  from public.contracts c
  where v.id = invitation and c.id = v.contract_id and c.user_id = (select auth.uid())
    and v.revoked_at is null;
  get diagnostics changed = row_count;
  return changed = 1;
end;
$$;

-- Accepts every open invitation to the caller's own email address, the one the auth service
-- holds for the account. Returns how many were accepted. A contractor is never a viewer of
-- their own contract.
create function portal.accept_invitations()
returns integer
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  me uuid := (select auth.uid());
  address text;
  changed int;
begin
  if me is null then
    raise exception 'not signed in' using errcode = 'insufficient_privilege';
  end if;
  select lower(u.email) into address from auth.users u where u.id = me;
  if address is null then
    return 0;
  end if;
  update public.contract_viewers v set viewer_id = me, accepted_at = now()
  from public.contracts c
  where v.email = address and v.accepted_at is null and v.revoked_at is null
    and c.id = v.contract_id and c.user_id <> me;
  get diagnostics changed = row_count;
  return changed;
end;
$$;

revoke all on function portal.invite_viewer(uuid, text), portal.revoke_viewer(uuid),
  portal.accept_invitations()
from public, anon;
grant execute on function portal.invite_viewer(uuid, text), portal.revoke_viewer(uuid),
  portal.accept_invitations()
to authenticated;
