-- Whether a block's screenshot and thumbnail were blurred at the contractor's choice. Rows of
-- applications that do not send it keep the default.
alter table public.time_blocks
  add column capture_blurred boolean not null default false;
