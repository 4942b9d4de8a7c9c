-- A small platform for the demo: three nodes, four subscriptions, domains
-- with subdomains.
INSERT INTO server (hostname, status, agent_version, applied_generation, desired_generation) VALUES
  ('web1.demo.example', 'ONLINE', '26.12.1', 12, 12),
  ('web2.demo.example', 'ONLINE', '26.12.1', 4, 5),
  ('mail.demo.example', 'PENDING', NULL, 0, 0);
INSERT INTO server_role (server_id, role) VALUES (1, 'web'), (2, 'web'), (2, 'db'), (3, 'mail');
INSERT INTO subscription (name, unix_user, server_id, suspended) VALUES
  ('Bäckerei Müller', 'baeckerei', 1, false),
  ('Kanzlei Schäfer & Partner', 'kanzlei', 2, false),
  ('Altkunde', 'altkunde', 1, true),
  ('Noch ohne Node', 'neukunde', NULL, false);
INSERT INTO vhost (hostname, runtime, vhost_mode, enabled, parent_id, subscription_id) VALUES
  ('baeckerei-mueller.example', 'php', 'standard', true, NULL, 1),
  ('kanzlei-schaefer.example', 'java', 'proxy', true, NULL, 2),
  ('shop.baeckerei-mueller.example', 'php', 'standard', true, 1, 1),
  ('alt.baeckerei-mueller.example', 'static', 'standard', false, 1, 1),
  ('portal.kanzlei-schaefer.example', 'node', 'proxy', true, 2, 2),
  ('altkunde.example', 'php', 'standard', false, NULL, 3);
