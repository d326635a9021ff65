-- zntest's production-line tables: the network-ID pools, each ID handed out, and the
-- stations' records. Schema version 1.
-- zntest-pool init applies this file whole, in one transaction: on an empty database it
-- makes the tables, on one that has them (of this version or an older one) it brings
-- them to this version and leaves their rows as they are.

-- The version of the tables, one row.
CREATE TABLE IF NOT EXISTS zntest_schema (
    version integer NOT NULL
);

-- A pool: the IDs first_id..last_id (48-bit network IDs as numbers, most significant
-- byte first), the next one to hand out, and optionally the image the stations program.
CREATE TABLE IF NOT EXISTS zntest_pool (
    name     text PRIMARY KEY,
    first_id bigint NOT NULL,
    last_id  bigint NOT NULL,
    next_id  bigint NOT NULL,
    template bytea,
    created  timestamptz NOT NULL DEFAULT now(),
    CHECK (0 <= first_id AND first_id <= last_id AND last_id < 281474976710656),
    CHECK (first_id <= next_id AND next_id <= last_id + 1),
    CHECK (template IS NULL OR octet_length(template) IN (128, 256))
);

-- One row for each ID handed out, made in the transaction that takes it. The outcome
-- is empty until the station that took it has programmed (or failed to program) a card.
CREATE TABLE IF NOT EXISTS zntest_allocation (
    allocation bigserial PRIMARY KEY,
    pool       text NOT NULL REFERENCES zntest_pool (name),
    network_id bigint NOT NULL,
    station    text NOT NULL,
    run        uuid NOT NULL,
    bus        integer NOT NULL,
    device     integer NOT NULL,
    vendor_id  integer NOT NULL,
    device_id  integer NOT NULL,
    revision   integer NOT NULL,
    old_id     text NOT NULL,
    taken      timestamptz NOT NULL DEFAULT now(),
    outcome    text CHECK (outcome IN ('programmed', 'write failed', 'verify failed', 'interrupted')),
    finished   timestamptz,
    UNIQUE (pool, network_id)
);
CREATE INDEX IF NOT EXISTS zntest_allocation_station ON zntest_allocation (station);

-- The stations' records (ZNTEST_REPORT naming this database): the record as the report
-- file has it, and what queries look for as columns of their own.
CREATE TABLE IF NOT EXISTS zntest_record (
    record   bigserial PRIMARY KEY,
    time     timestamptz NOT NULL,
    station  text NOT NULL,
    run      uuid NOT NULL,
    card     text,
    function text NOT NULL,
    outcome  text NOT NULL,
    body     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS zntest_record_run ON zntest_record (run);

DELETE FROM zntest_schema;
INSERT INTO zntest_schema (version) VALUES (1);
