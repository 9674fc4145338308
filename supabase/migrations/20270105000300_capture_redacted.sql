-- Whether parts of a block's screenshot were painted over because they showed an application
-- on the contractor's never-capture list. Rows of applications that do not send it keep the
-- default.
alter table public.time_blocks
  add column capture_redacted boolean not null default false;
