-- The part of the Control Plane schema that marloxctl reads and writes. The
-- Control Plane owns the real schema; this one has the columns the tool
-- names, and defaults for everything its inserts leave out.

CREATE TABLE app_user (
  id            bigserial PRIMARY KEY,
  username      text NOT NULL UNIQUE,
  password_hash text NOT NULL DEFAULT '',
  status        text NOT NULL DEFAULT 'ACTIVE',
  failed_logins integer NOT NULL DEFAULT 0,
  locked_until  timestamptz,
  created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE emergency_token (
  id         bigserial PRIMARY KEY,
  user_id    bigint NOT NULL REFERENCES app_user (id) ON DELETE CASCADE,
  token_hash text NOT NULL UNIQUE,
  expires_at timestamptz NOT NULL,
  used_at    timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE audit_log (
  id          bigserial PRIMARY KEY,
  created_at  timestamptz NOT NULL DEFAULT now(),
  username    text,
  action      text NOT NULL,
  target_type text,
  target_id   text,
  result      text,
  detail      text
);

CREATE TABLE bootstrap_token (
  id         bigserial PRIMARY KEY,
  token_hash text NOT NULL UNIQUE,
  hostname   text,
  roles      text[] NOT NULL DEFAULT '{}',
  expires_at timestamptz NOT NULL,
  used_at    timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE pki (
  id              bigint PRIMARY KEY,
  ca_cert_pem     text NOT NULL,
  ca_key_pem      text NOT NULL DEFAULT '',
  server_cert_pem text NOT NULL,
  server_key_pem  text NOT NULL,
  created_at      timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE server (
  id                 bigserial PRIMARY KEY,
  hostname           text NOT NULL,
  status             text NOT NULL DEFAULT 'PENDING',
  agent_version      text,
  applied_generation bigint NOT NULL DEFAULT 0,
  desired_generation bigint NOT NULL DEFAULT 0,
  last_seen          timestamptz,
  created_at         timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE server_role (
  server_id bigint NOT NULL REFERENCES server (id) ON DELETE CASCADE,
  role      text NOT NULL,
  UNIQUE (server_id, role)
);

CREATE TABLE subscription (
  id         bigserial PRIMARY KEY,
  name       text NOT NULL,
  unix_user  text NOT NULL,
  server_id  bigint REFERENCES server (id) ON DELETE SET NULL,
  suspended  boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE vhost (
  id              bigserial PRIMARY KEY,
  hostname        text NOT NULL,
  runtime         text DEFAULT 'php',
  vhost_mode      text NOT NULL DEFAULT 'standard',
  enabled         boolean NOT NULL DEFAULT true,
  parent_id       bigint REFERENCES vhost (id) ON DELETE CASCADE,
  subscription_id bigint NOT NULL REFERENCES subscription (id) ON DELETE CASCADE,
  created_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX vhost_subscription ON vhost (subscription_id);
