-- The two buckets and the policies on storage.objects: screenshots are private WebP pictures
-- whose first folder is the contract they belong to; releases are public.

insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types)
values
  ('tracker-screenshots', 'tracker-screenshots', false, 20971520, array['image/webp']),
  ('desktop-releases', 'desktop-releases', true, null, null)
on conflict (id) do update
  set public = excluded.public,
      file_size_limit = excluded.file_size_limit,
      allowed_mime_types = excluded.allowed_mime_types;

-- Is the object's first folder a contract the signed-in user owns? The name must have a
-- folder at all; the id is compared as text, so a name that is no UUID simply does not match.
create function public.owns_contract_folder(object_name text)
returns boolean
language sql
stable
security invoker
set search_path = ''
as $$
  select position('/' in object_name) > 1
    and exists (
      select 1 from public.contracts c
      where c.user_id = (select auth.uid())
        and c.id::text = split_part(object_name, '/', 1));
$$;

revoke all on function public.owns_contract_folder(text) from public, anon;
grant execute on function public.owns_contract_folder(text) to authenticated, service_role;

create policy tracker_screenshots_read_own on storage.objects
  for select to authenticated
  using (bucket_id = 'tracker-screenshots' and public.owns_contract_folder(name));
create policy tracker_screenshots_insert_own on storage.objects
  for insert to authenticated
  with check (bucket_id = 'tracker-screenshots' and public.owns_contract_folder(name));
create policy tracker_screenshots_update_own on storage.objects
  for update to authenticated
  using (bucket_id = 'tracker-screenshots' and public.owns_contract_folder(name))
  with check (bucket_id = 'tracker-screenshots' and public.owns_contract_folder(name));
create policy tracker_screenshots_delete_own on storage.objects
  for delete to authenticated
  using (bucket_id = 'tracker-screenshots' and public.owns_contract_folder(name));
