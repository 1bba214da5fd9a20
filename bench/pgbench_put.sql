-- What one PUT of the server does on PostgreSQL, as a pgbench script: in one transaction the
-- item's row read and locked, the state it replaces saved as a version, and the update, with the
-- server's own statements (one random item of the seeded site, a value of 100 bytes).
\set n random(0, 999)
BEGIN;
SELECT id, site_id, value, type, created_at, updated_at, last_edited_by FROM content WHERE id = 'item-' || lpad(:n::text, 4, '0') AND site_id = 'bench' FOR UPDATE \gset
INSERT INTO content_versions (content_id, site_id, value, type, created_by) VALUES (:id, :site_id, :value, :type, :last_edited_by);
UPDATE content SET value = repeat('w', 100), type = 'text', last_edited_by = 'bench' WHERE id = :id AND site_id = :site_id RETURNING id, site_id, value, type, created_at, updated_at, last_edited_by;
END;
