-- Transfers, the ids of deleted ones (so a link can say why it stopped working) and
-- sign-in sessions. Written in the SQL that SQLite and PostgreSQL share.
CREATE TABLE transfers (
  id TEXT PRIMARY KEY,
  manifest TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  owner_token_hash TEXT NOT NULL,
  owner TEXT NOT NULL,
  address TEXT NOT NULL,
  plan TEXT NOT NULL,
  created BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX transfers_owner ON transfers (owner);
CREATE INDEX transfers_address ON transfers (address);
CREATE INDEX transfers_expires_at ON transfers (expires_at);

CREATE TABLE gone (
  id TEXT PRIMARY KEY,
  reason TEXT NOT NULL,
  at BIGINT NOT NULL
);

CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  device_id TEXT NOT NULL,
  created BIGINT NOT NULL,
  last_used BIGINT NOT NULL
);
CREATE INDEX sessions_email ON sessions (email);
