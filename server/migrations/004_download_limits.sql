-- Download limits and counts. A transfer may allow a number of downloads (NULL: any); each
-- started download holds a grant, whose token is kept only as its SHA-256. A deleted
-- transfer's counts move into gone with the owner token's hash, so the sender can still
-- ask for them. Existing rows keep working: unlimited, nothing counted yet.
ALTER TABLE transfers ADD COLUMN max_downloads BIGINT;
ALTER TABLE transfers ADD COLUMN started BIGINT NOT NULL DEFAULT 0;
ALTER TABLE transfers ADD COLUMN completed BIGINT NOT NULL DEFAULT 0;
ALTER TABLE gone ADD COLUMN owner_token_hash TEXT;
ALTER TABLE gone ADD COLUMN max_downloads BIGINT;
ALTER TABLE gone ADD COLUMN started BIGINT;
ALTER TABLE gone ADD COLUMN completed BIGINT;
CREATE TABLE grants (
  token_hash TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX grants_transfer_id ON grants (transfer_id);
