-- Demo data for a local or staging project, the same account and contracts as the
-- development server's "--seed demo": demo@quorvel.test with four contracts and a few past
-- blocks (without pictures: a seed cannot upload objects). Safe to load more than once.

insert into auth.users (id, instance_id, aud, role, email, email_confirmed_at,
                        raw_app_meta_data, raw_user_meta_data, created_at, updated_at)
values ('d3e0d3e0-0000-4000-8000-000000000001', '00000000-0000-0000-0000-000000000000',
        'authenticated', 'authenticated', 'demo@quorvel.test', now(),
        '{"provider":"email","providers":["email"]}', '{}', now(), now())
on conflict (id) do nothing;

insert into public.contracts (id, user_id, title, client_name, hourly_rate, weekly_limit_hours,
                              ai_summary_enabled, status)
values
  ('11111111-1111-4111-8111-111111111111', 'd3e0d3e0-0000-4000-8000-000000000001',
   'Website redesign', 'Northwind Studio', 85, 40, false, 'active'),
  ('22222222-2222-4222-8222-222222222222', 'd3e0d3e0-0000-4000-8000-000000000001',
   'Support retainer', 'Bluefin Logistics', 60, null, true, 'active'),
  ('33333333-3333-4333-8333-333333333333', 'd3e0d3e0-0000-4000-8000-000000000001',
   'Data migration', 'Harbor & Pine <Ltd>', 95, null, false, 'active'),
  ('44444444-4444-4444-8444-444444444444', 'd3e0d3e0-0000-4000-8000-000000000001',
   'Archive cleanup', 'Old Client Ltd', 50, null, false, 'inactive')
on conflict (id) do nothing;

-- Two blocks in the last 20 minutes, one two days ago, one nine days ago, one three days ago
-- on the inactive contract; only when the demo account has no blocks yet.
with slot as (
  select to_timestamp(floor(extract(epoch from now()) / 600) * 600) as start
)
insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, memo,
                                active_window_title, screenshot_missing, capture_withheld)
select gen_random_uuid(), b.contract_id::uuid, slot.start + b.offset_secs * interval '1 second',
       b.tracked_secs, 'tracked', b.memo, b.title, true, false
from slot,
  (values
    ('11111111-1111-4111-8111-111111111111', -600, 600, 'Landing page layout', 'Landing page - Editor'),
    ('11111111-1111-4111-8111-111111111111', -1200, 450, 'Landing page layout', 'Landing page - Editor'),
    ('22222222-2222-4222-8222-222222222222', -2 * 86400, 600, 'Ticket triage', 'Support inbox'),
    ('33333333-3333-4333-8333-333333333333', -9 * 86400, 300, 'Schema mapping', 'schema.sql'),
    ('44444444-4444-4444-8444-444444444444', -3 * 86400, 600, 'Old files', 'Files')
  ) as b (contract_id, offset_secs, tracked_secs, memo, title)
where not exists (
  select 1 from public.time_blocks t
  join public.contracts c on c.id = t.contract_id
  where c.user_id = 'd3e0d3e0-0000-4000-8000-000000000001');
