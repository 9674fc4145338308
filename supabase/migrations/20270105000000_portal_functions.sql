-- The writes of quorvel-portal that need the service's rights: device sessions, consents and
-- the contracts' AI switch. The portal calls them as the signed-in user (role authenticated,
-- the verified token in request.jwt.claims); each function checks auth.uid() itself and
-- touches only the caller's own rows. They live in their own schema, outside what the REST
-- service exposes.

create schema portal;
revoke all on schema portal from public;
grant usage on schema portal to authenticated;

-- Every auth session a check-in has named, so that a session is registered once: only a
-- session never seen before takes the account; an older one stays superseded, and a released
-- one is refused for good.
create table portal.seen_sessions (
  auth_session_id uuid primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  first_seen_at timestamptz not null default now(),
  released_at timestamptz
);
create index seen_sessions_user on portal.seen_sessions (user_id);
alter table portal.seen_sessions enable row level security;
revoke all on portal.seen_sessions from public, anon, authenticated;

-- The caller: auth.uid() and the token's session_id claim. Raises when the caller is not
-- signed in.
create function portal.caller_session(out uid uuid, out sid uuid)
language plpgsql
stable
security definer
set search_path = ''
as $$
begin
  uid := auth.uid();
  if uid is null then
    raise exception 'not signed in' using errcode = 'insufficient_privilege';
  end if;
  sid := nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'session_id';
end;
$$;

-- Check-in: 'current' when the caller's auth session holds the account, 'superseded' when a
-- newer sign-in took it, 'ended' when the session was released or belongs to someone else.
-- A session seen for the first time is a new sign-in and takes the account.
create function portal.check_in_device_session()
returns text
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  me record;
  seen record;
begin
  select * into me from portal.caller_session();
  if me.sid is null then
    raise exception 'the token names no session' using errcode = 'invalid_parameter_value';
  end if;
  insert into portal.seen_sessions (auth_session_id, user_id) values (me.sid, me.uid)
  on conflict (auth_session_id) do nothing;
  if found then
    insert into public.tracker_device_sessions (user_id, auth_session_id)
    values (me.uid, me.sid)
    on conflict (user_id) do update
      set auth_session_id = excluded.auth_session_id,
          registered_at = now(),
          last_seen_at = now();
    return 'current';
  end if;
  select s.user_id, s.released_at into seen
  from portal.seen_sessions s where s.auth_session_id = me.sid;
  if seen.user_id <> me.uid or seen.released_at is not null then
    return 'ended';
  end if;
  update public.tracker_device_sessions d set last_seen_at = now()
  where d.user_id = me.uid and d.auth_session_id = me.sid;
  return case when found then 'current' else 'superseded' end;
end;
$$;

-- Release at sign-out: the session no longer holds the account and is refused from now on.
create function portal.release_device_session()
returns void
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  me record;
begin
  select * into me from portal.caller_session();
  if me.sid is null then
    raise exception 'the token names no session' using errcode = 'invalid_parameter_value';
  end if;
  insert into portal.seen_sessions (auth_session_id, user_id, released_at)
  values (me.sid, me.uid, now())
  on conflict (auth_session_id) do update set released_at = coalesce(
    portal.seen_sessions.released_at, now())
  where portal.seen_sessions.user_id = me.uid;
  delete from public.tracker_device_sessions d
  where d.user_id = me.uid and d.auth_session_id = me.sid;
end;
$$;

-- Consent: one row per document and user, the first acceptance kept. Answers the documents
-- as given. At most 50 names of 1 to 200 characters.
create function portal.record_consents(documents text[])
returns text[]
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  me record;
begin
  select * into me from portal.caller_session();
  if documents is null or cardinality(documents) = 0 or cardinality(documents) > 50
     or array_position(documents, null) is not null
     or exists (select 1 from unnest(documents) d where length(d) not between 1 and 200) then
    raise exception 'documents must be 1 to 50 names of 1 to 200 characters'
      using errcode = 'invalid_parameter_value';
  end if;
  insert into public.policy_consents (user_id, document)
  select me.uid, d from unnest(documents) d
  on conflict (user_id, document) do nothing;
  return documents;
end;
$$;

-- The AI switch of one of the caller's own contracts: the value stored, or null when the
-- caller has no such contract.
create function portal.set_ai_summary(contract uuid, enabled boolean)
returns boolean
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  me record;
  stored boolean;
begin
  select * into me from portal.caller_session();
  if enabled is null then
    raise exception 'enabled must be true or false' using errcode = 'invalid_parameter_value';
  end if;
  update public.contracts c set ai_summary_enabled = enabled
  where c.id = contract and c.user_id = me.uid
  returning c.ai_summary_enabled into stored;
  return stored;
end;
$$;

-- Whether summaries are on for one of the caller's own contracts; null when the caller has
-- no such contract.
create function portal.summaries_enabled(contract uuid)
returns boolean
language plpgsql
stable
security definer
set search_path = ''
as $$
declare
  me record;
begin
  select * into me from portal.caller_session();
  return (select c.ai_summary_enabled from public.contracts c
          where c.id = contract and c.user_id = me.uid);
end;
$$;

-- Failed browser sign-ins, counted per key ("address:<ip>" or "account:<email>") in windows
-- of 15 minutes, so that every copy of the portal shares one count.
create table portal.sign_in_failures (
  key text primary key,
  window_started_at timestamptz not null default now(),
  failures integer not null default 0
);
alter table portal.sign_in_failures enable row level security;
revoke all on portal.sign_in_failures from public, anon, authenticated;

-- Whether a sign-in may be tried: fewer than 20 failures from the address and fewer than 5
-- for the account in the current window.
create function portal.sign_in_allowed(address text, account text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
  select coalesce(bool_and(f.failures < case when f.key like 'address:%' then 20 else 5 end), true)
  from portal.sign_in_failures f
  where f.key in ('address:' || address, 'account:' || lower(account))
    and f.window_started_at > now() - interval '15 minutes';
$$;

-- Counts one failed sign-in for the address and the account (an empty account counts for the
-- address only).
create function portal.note_sign_in_failure(address text, account text)
returns void
language sql
volatile
security definer
set search_path = ''
as $$
  insert into portal.sign_in_failures as f (key, failures)
  select k, 1 from unnest(array['address:' || address, 'account:' || lower(account)]) k
  where k <> 'account:'
  on conflict (key) do update set
    failures = case when f.window_started_at > now() - interval '15 minutes'
                    then f.failures + 1 else 1 end,
    window_started_at = case when f.window_started_at > now() - interval '15 minutes'
                             then f.window_started_at else now() end;
$$;

revoke all on function portal.sign_in_allowed(text, text),
  portal.note_sign_in_failure(text, text)
from public, anon, authenticated;
grant execute on function portal.sign_in_allowed(text, text),
  portal.note_sign_in_failure(text, text)
to service_role;
grant usage on schema portal to service_role;

revoke all on function portal.caller_session(), portal.check_in_device_session(),
  portal.release_device_session(), portal.record_consents(text[]),
  portal.set_ai_summary(uuid, boolean), portal.summaries_enabled(uuid)
from public, anon, authenticated, service_role;
grant execute on function portal.check_in_device_session(), portal.release_device_session(),
  portal.record_consents(text[]), portal.set_ai_summary(uuid, boolean),
  portal.summaries_enabled(uuid)
to authenticated;
