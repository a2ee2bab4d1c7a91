-- The store's roles and what each may do. Run it as the store's owner on the
-- store's database, after qm462-results migrate; running it again is harmless.
-- bench: adds runs, finishes the runs it made, keeps its live rows.
-- board: reads. Each bench or board logs in with a role of its own in a group.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'bench') THEN
        CREATE ROLE bench NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'board') THEN
        CREATE ROLE board NOLOGIN;
    END IF;
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO bench, board', current_database());
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO bench, board', current_schema());
END
$$;
REVOKE ALL ON schema_version, store_identity, limit_set, run, channel_result, limit_result, sample,
    live_unit, unit, capability_day FROM bench, board;
GRANT SELECT ON schema_version, store_identity, limit_set, run, channel_result, limit_result, sample,
    live_unit, unit, capability_day TO bench, board;
GRANT INSERT ON limit_set, run, channel_result, limit_result, sample, live_unit TO bench;
GRANT UPDATE (unit_id, firmware_code, firmware_line, ended_ms, outcome, interrupted, reasons, last_seen_ms)
    ON run TO bench;
GRANT UPDATE (run_uuid, unit_id, firmware_line, limits_hash, window_length, timeout_ms, started_ms, updated_ms,
    last_report_ms, reports, state, outcome, ended_ms, channels, standing, operator, report_age_ms) ON live_unit TO bench;
