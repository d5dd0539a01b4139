-- Failed sign-ins, shared by every service process so that several of them do not multiply
-- the guesses one address may make (see login_throttle.h).
CREATE TABLE login_failures (
  key TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  last BIGINT NOT NULL,
  until BIGINT NOT NULL
);
CREATE TABLE login_account_failures (
  account TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  last BIGINT NOT NULL,
  until BIGINT NOT NULL
);
CREATE TABLE login_places (
  account TEXT NOT NULL,
  address TEXT NOT NULL,
  seq BIGINT NOT NULL,  -- larger for a later sign-in
  PRIMARY KEY (account, address)
);
