-- Totals per contract and UTC day, ISO week (starting Monday) and month, over the blocks that
-- were not deleted; amount = seconds x hourly rate / 3600. security_invoker makes the row-level
-- security of the tables apply to whoever reads a view: a view running with its owner's rights
-- would show every user's totals to everyone.

create view public.contract_daily_totals
with (security_invoker = true) as
select
  b.contract_id,
  (b.block_start at time zone 'UTC')::date as day,
  sum(b.tracked_secs)::bigint as tracked_secs,
  sum(b.tracked_secs) * max(c.hourly_rate) / 3600.0 as amount
from public.time_blocks b
join public.contracts c on c.id = b.contract_id
where b.deleted_at is null
group by b.contract_id, (b.block_start at time zone 'UTC')::date;

create view public.contract_weekly_totals
with (security_invoker = true) as
select
  b.contract_id,
  date_trunc('week', b.block_start at time zone 'UTC')::date as week,
  sum(b.tracked_secs)::bigint as tracked_secs,
  sum(b.tracked_secs) * max(c.hourly_rate) / 3600.0 as amount
from public.time_blocks b
join public.contracts c on c.id = b.contract_id
where b.deleted_at is null
group by b.contract_id, date_trunc('week', b.block_start at time zone 'UTC')::date;

create view public.contract_monthly_totals
with (security_invoker = true) as
select
  b.contract_id,
  date_trunc('month', b.block_start at time zone 'UTC')::date as month,
  sum(b.tracked_secs)::bigint as tracked_secs,
  sum(b.tracked_secs) * max(c.hourly_rate) / 3600.0 as amount
from public.time_blocks b
join public.contracts c on c.id = b.contract_id
where b.deleted_at is null
group by b.contract_id, date_trunc('month', b.block_start at time zone 'UTC')::date;
