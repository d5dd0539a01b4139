-- Transfers created per caller and per client address in the current minute, shared by
-- every service process so that several of them allow no more than one (see create_limits.h).
CREATE TABLE create_counts (
  key TEXT PRIMARY KEY,
  window_start BIGINT NOT NULL,
  count INTEGER NOT NULL
);
CREATE INDEX create_counts_window_start ON create_counts (window_start);
