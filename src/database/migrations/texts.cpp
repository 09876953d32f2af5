// clang-format off
// The notebook's schema history. Every text below is stored by its SHA-384
// digest in each notebook that applied it: a released text is never edited,
// not even its comments or white space. New changes go into new migrations
// appended at the end.
#include "database/migrations.h"

#include <array>

namespace app_lib::database {

namespace {

// IF NOT EXISTS leaves tables that are already there as they are, with their rows, for the later
// texts to build on. In summary_processes and transcript_chunks the meeting id is the primary key,
// so a meeting has at most one row in each, while transcripts has its own id and allows many per
// meeting. The cascades act only on connections that enforce foreign keys.
constexpr std::string_view k01InitialSchema = R"sql(-- Initial notebook schema.
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS transcripts (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    transcript TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    summary TEXT,
    action_items TEXT,
    key_points TEXT,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS summary_processes (
    meeting_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    error TEXT,
    result TEXT,
    start_time TEXT,
    end_time TEXT,
    chunk_count INTEGER DEFAULT 0,
    processing_time REAL DEFAULT 0.0,
    metadata TEXT,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS transcript_chunks (
    meeting_id TEXT PRIMARY KEY,
    meeting_name TEXT,
    transcript_text TEXT NOT NULL,
    model TEXT NOT NULL,
    model_name TEXT NOT NULL,
    chunk_size INTEGER,
    overlap INTEGER,
    created_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT
);

CREATE TABLE IF NOT EXISTS transcript_settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperApiKey TEXT,
    deepgramApiKey TEXT,
    elevenLabsApiKey TEXT,
    groqApiKey TEXT,
    openaiApiKey TEXT
);
)sql";

// The order matters: the rows are copied before the old table is dropped, and the name is free
// again only after the drop. Both column lists are spelled out, so values are matched by the
// written order and not by table layout; existing rows get NULL as the new key. No table refers to
// settings by foreign key, so no reference has to follow the rename.
constexpr std::string_view k02OpenRouterKey = R"sql(-- Rebuild settings with openRouterApiKey as its last column.
PRAGMA foreign_keys = OFF;

CREATE TABLE settings_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT
);

INSERT INTO settings_new (id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, openRouterApiKey)
SELECT id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, NULL
FROM settings;

DROP TABLE settings;

ALTER TABLE settings_new RENAME TO settings;

PRAGMA foreign_keys = ON;
)sql";

// Columns added without a default read as NULL in existing rows, so older segments have no timing
// rather than a timing of 0. SQLite has no IF NOT EXISTS for ADD COLUMN: a second run would fail
// on the duplicate name, and only the version record prevents one.
constexpr std::string_view k03AudioSyncFields = R"sql(-- Audio timing of transcript segments and a folder per meeting.
ALTER TABLE meetings ADD COLUMN folder_path TEXT;
ALTER TABLE transcripts ADD COLUMN audio_start_time REAL;
ALTER TABLE transcripts ADD COLUMN audio_end_time REAL;
ALTER TABLE transcripts ADD COLUMN duration REAL;
)sql";

// NULL, the value in existing rows, stands for no address; k07ClearEmptyEndpoint later turns empty
// strings into it.
constexpr std::string_view k04OllamaEndpoint = R"sql(-- Address of a user-chosen model server.
ALTER TABLE settings ADD COLUMN ollamaEndpoint TEXT;
)sql";

// Nothing is copied from result here, so existing runs start with both columns NULL, that is,
// without a backup.
constexpr std::string_view k05SummaryBackup = R"sql(-- Previous notes kept while a new run is pending.
ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
)sql";

// The column is plain TEXT without a check, so SQLite accepts a value that is not JSON, the empty
// string included; k15ClearEmptyCustomConfig deals with the empty ones.
constexpr std::string_view k06CustomOpenAIConfig = R"sql(-- A custom OpenAI-compatible server, stored as a JSON object.
ALTER TABLE settings ADD COLUMN customOpenAIConfig TEXT;
)sql";

// Matches the exact empty string only: an address of one space stays, and NULL rows are not
// touched, as NULL = '' is not true. It runs once, so it does not catch an empty string written
// afterwards.
constexpr std::string_view k07ClearEmptyEndpoint = R"sql(-- An empty model-server address means none.
UPDATE settings SET ollamaEndpoint = NULL WHERE ollamaEndpoint = '';
)sql";

// The two source names are a convention, not a constraint: any text is accepted, and segments
// stored earlier have NULL.
constexpr std::string_view k08SpeakerField = R"sql(-- Audio source of each transcript segment ('mic' or 'system').
ALTER TABLE transcripts ADD COLUMN speaker TEXT;
)sql";

// One row per meeting, by its primary key. NOT NULL is written out because SQLite otherwise allows
// NULL in a primary key that is not an INTEGER one. Both note columns may be NULL, so a row can
// hold one form without the other.
constexpr std::string_view k09MeetingNotes = R"sql(-- Notes of a meeting, as Markdown and as JSON.
CREATE TABLE IF NOT EXISTS meeting_notes (
    meeting_id TEXT PRIMARY KEY NOT NULL,
    notes_markdown TEXT,
    notes_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_meeting_notes_meeting_id ON meeting_notes(meeting_id);
)sql";

constexpr std::string_view k10GeminiKey = R"sql(-- Key for Gemini.
ALTER TABLE settings ADD COLUMN geminiApiKey TEXT;
)sql";

// Only the contents go. The tables and the folder_path column stay, so statements that name them
// still work, and meetings, note runs and meeting_notes keep their rows. Both language columns
// start as NULL for existing meetings.
constexpr std::string_view k11ConfidentialMode = R"sql(-- From here on transcripts live in memory only: drop every stored one,
-- forget recording folders, and remember the notes languages instead.
DELETE FROM transcripts;
DELETE FROM transcript_chunks;
UPDATE meetings SET folder_path = NULL;
ALTER TABLE meetings ADD COLUMN summary_language TEXT;
ALTER TABLE meetings ADD COLUMN detected_summary_language TEXT;
)sql";

constexpr std::string_view k12ConfidentialSecureDelete = R"sql(-- Delete again with secure delete on, so pages freed by an earlier
-- delete without it are overwritten.
PRAGMA secure_delete = ON;
DELETE FROM transcripts;
DELETE FROM transcript_chunks;
)sql";

// ADD COLUMN appends at the end of the table, so the positions of the earlier settings columns do
// not shift.
constexpr std::string_view k13NearAIKey = R"sql(-- Key of the private cloud.
ALTER TABLE settings ADD COLUMN nearaiApiKey TEXT;
)sql";

// Meetings from before this migration keep NULL, which tells an unknown length from a session of 0
// seconds.
constexpr std::string_view k14MeetingDuration = R"sql(-- Session length in seconds, wall clock from start to stop.
ALTER TABLE meetings ADD COLUMN duration_seconds REAL;
)sql";

// Clears '' only; a value such as '{}' is not empty and stays as it is.
constexpr std::string_view k15ClearEmptyCustomConfig = R"sql(-- An empty custom-server record means none, not a broken record.
UPDATE settings SET customOpenAIConfig = NULL WHERE customOpenAIConfig = '';
)sql";

// Sits on the run's row, so it goes when the run is deleted. Runs saved earlier have NULL, meaning
// the provider was not recorded.
constexpr std::string_view k16NotesProvider = R"sql(-- Which provider wrote the saved notes.
ALTER TABLE summary_processes ADD COLUMN notes_provider TEXT;
)sql";

// With only meeting 'a' stored, a run for 'a' stays and one for 'b' is deleted. Otherwise a
// meeting stored later under the id 'b' would pick up the old run. The transcript tables are left
// out, as the confidential-mode texts emptied them.
constexpr std::string_view k17RemoveOrphanedRows = R"sql(-- Rows written while foreign keys were not enforced may have lost their
-- meeting; nothing can reach them any more.
DELETE FROM summary_processes WHERE meeting_id NOT IN (SELECT id FROM meetings);
DELETE FROM meeting_notes WHERE meeting_id NOT IN (SELECT id FROM meetings);
)sql";

// A connection without notes_preview() cannot store a run, since the trigger's statement would
// fail and the write with it. When a run moves from meeting 'a' to 'b', the first UPDATE clears
// the preview of 'a' and the second fills that of 'b'. IS NOT also sees a change from or to NULL,
// which <> would miss. A write of the status alone fires nothing, and setting list_preview does
// not fire the meetings trigger, which watches id only. A meeting renumbered to an id without a
// run gets a NULL preview.
constexpr std::string_view k18MeetingListPreviews = R"sql(-- The list's one-line preview of each meeting's notes, kept on the meeting
-- so that listing the meetings reads that one table and never the notes.
-- Triggers keep it, so every write of a note run keeps it, whichever
-- statement makes it; the text work is notes_preview(), which every
-- notebook connection of the application registers before its first
-- statement.
ALTER TABLE meetings ADD COLUMN list_preview TEXT;

UPDATE meetings SET list_preview = notes_preview(p.result)
FROM summary_processes p WHERE p.meeting_id = meetings.id;

CREATE TRIGGER meetings_list_preview_run_insert AFTER INSERT ON summary_processes
BEGIN
    UPDATE meetings SET list_preview = notes_preview(new.result) WHERE id = new.meeting_id;
END;

CREATE TRIGGER meetings_list_preview_run_update AFTER UPDATE OF meeting_id, result ON summary_processes
WHEN old.meeting_id IS NOT new.meeting_id OR old.result IS NOT new.result
BEGIN
    UPDATE meetings SET list_preview = NULL WHERE id = old.meeting_id AND old.meeting_id IS NOT new.meeting_id;
    UPDATE meetings SET list_preview = notes_preview(new.result) WHERE id = new.meeting_id;
END;

CREATE TRIGGER meetings_list_preview_run_delete AFTER DELETE ON summary_processes
BEGIN
    UPDATE meetings SET list_preview = NULL WHERE id = old.meeting_id;
END;

-- A meeting stored or renumbered after its note run (possible only where
-- foreign keys were off) shows that run's preview as well.
CREATE TRIGGER meetings_list_preview_meeting_insert AFTER INSERT ON meetings
WHEN EXISTS (SELECT 1 FROM summary_processes WHERE meeting_id = new.id)
BEGIN
    UPDATE meetings SET list_preview = (SELECT notes_preview(result) FROM summary_processes WHERE meeting_id = new.id)
    WHERE id = new.id;
END;

CREATE TRIGGER meetings_list_preview_meeting_update AFTER UPDATE OF id ON meetings
WHEN old.id IS NOT new.id
BEGIN
    UPDATE meetings SET list_preview = (SELECT notes_preview(result) FROM summary_processes WHERE meeting_id = new.id)
    WHERE id = new.id;
END;
)sql";

// Without positions, a hit proves only that the trigrams occur: "budget" becomes bud, udg, dge and
// get, which may stand apart in a text, so hits are candidates. Terms under three characters have
// no trigram. Case is folded, but accents count. The LEFT JOIN keeps meetings without a run
// findable by title. When a run moves from 'a' to 'b', both entries are deleted and refilled, 'a'
// with its title alone. After a meeting's own deletion, the cascade to its run selects no row and
// puts nothing back. Preview updates do not pass the WHEN test on meetings.
constexpr std::string_view k19MeetingSearchIndex = R"sql(-- Which meetings a search can match: a trigram index over each meeting's
-- title and note-run result, the texts the search compares, keyed by the
-- meeting's rowid. It keeps neither the texts nor positions, only which
-- meetings hold each trigram; the search tests the meetings it names as
-- before. The triggers keep it in step with every write, in the writer's
-- transaction: each rewrites a meeting's entry whole, deleting it first, as
-- a writer's own conflict clause would override one in a trigger.
CREATE VIRTUAL TABLE meeting_search USING fts5(
    title, result,
    content = '', contentless_delete = 1, detail = none,
    tokenize = 'trigram case_sensitive 0 remove_diacritics 0'
);

INSERT INTO meeting_search (rowid, title, result)
SELECT m.rowid, m.title, p.result
FROM meetings m LEFT JOIN summary_processes p ON p.meeting_id = m.id;

CREATE TRIGGER meeting_search_meeting_insert AFTER INSERT ON meetings BEGIN
    DELETE FROM meeting_search WHERE rowid = new.rowid;
    INSERT INTO meeting_search (rowid, title, result)
    VALUES (new.rowid, new.title, (SELECT result FROM summary_processes WHERE meeting_id = new.id));
END;

CREATE TRIGGER meeting_search_meeting_update AFTER UPDATE ON meetings
WHEN old.rowid IS NOT new.rowid OR old.id IS NOT new.id OR old.title IS NOT new.title BEGIN
    DELETE FROM meeting_search WHERE rowid = old.rowid;
    DELETE FROM meeting_search WHERE rowid = new.rowid;
    INSERT INTO meeting_search (rowid, title, result)
    VALUES (new.rowid, new.title, (SELECT result FROM summary_processes WHERE meeting_id = new.id));
END;

CREATE TRIGGER meeting_search_meeting_delete AFTER DELETE ON meetings BEGIN
    DELETE FROM meeting_search WHERE rowid = old.rowid;
END;

-- A new run without a result leaves the meeting's texts as they were.
CREATE TRIGGER meeting_search_notes_insert AFTER INSERT ON summary_processes
WHEN new.result IS NOT NULL BEGIN
    DELETE FROM meeting_search WHERE rowid = (SELECT rowid FROM meetings WHERE id = new.meeting_id);
    INSERT INTO meeting_search (rowid, title, result)
    SELECT m.rowid, m.title, p.result
    FROM meetings m LEFT JOIN summary_processes p ON p.meeting_id = m.id
    WHERE m.id = new.meeting_id;
END;

CREATE TRIGGER meeting_search_notes_update AFTER UPDATE ON summary_processes
WHEN old.meeting_id IS NOT new.meeting_id OR old.result IS NOT new.result BEGIN
    DELETE FROM meeting_search WHERE rowid = (SELECT rowid FROM meetings WHERE id = old.meeting_id);
    DELETE FROM meeting_search WHERE rowid = (SELECT rowid FROM meetings WHERE id = new.meeting_id);
    INSERT INTO meeting_search (rowid, title, result)
    SELECT m.rowid, m.title, p.result
    FROM meetings m LEFT JOIN summary_processes p ON p.meeting_id = m.id
    WHERE m.id IN (old.meeting_id, new.meeting_id);
END;

CREATE TRIGGER meeting_search_notes_delete AFTER DELETE ON summary_processes BEGIN
    DELETE FROM meeting_search WHERE rowid = (SELECT rowid FROM meetings WHERE id = old.meeting_id);
    INSERT INTO meeting_search (rowid, title, result)
    SELECT m.rowid, m.title, p.result
    FROM meetings m LEFT JOIN summary_processes p ON p.meeting_id = m.id
    WHERE m.id = old.meeting_id;
END;
)sql";

// Append new entries with a higher version and raise the size with them: a size above the number
// of entries would leave an extra migration with version 0 and an empty text. Versions must be
// unique, because a repeated one breaks the primary key of the record table on a new notebook and
// fails the digest comparison on an existing one. Descriptions are stored but not compared, unlike
// the texts.
constexpr std::array<Migration, 19> kMigrations{{
    {20250916100000, "initial schema", k01InitialSchema},
    {20250920155811, "add openrouter api key", k02OpenRouterKey},
    {20251006000000, "add audio sync fields", k03AudioSyncFields},
    {20251010153942, "add ollama endpoint", k04OllamaEndpoint},
    {20251101000000, "add summary backup", k05SummaryBackup},
    {20251105120000, "add custom openai config", k06CustomOpenAIConfig},
    {20251110000000, "clear empty ollama endpoint", k07ClearEmptyEndpoint},
    {20251110000001, "add speaker field", k08SpeakerField},
    {20251223000000, "add meeting notes", k09MeetingNotes},
    {20251229000000, "add gemini api key", k10GeminiKey},
    {20260911000000, "confidential mode", k11ConfidentialMode},
    {20260914000000, "confidential secure delete", k12ConfidentialSecureDelete},
    {20260916000000, "add nearai api key", k13NearAIKey},
    {20260928000000, "add meeting duration", k14MeetingDuration},
    {20261013000000, "clear empty custom openai config", k15ClearEmptyCustomConfig},
    {20261018000000, "add notes provider", k16NotesProvider},
    {20261020000000, "remove orphaned note rows", k17RemoveOrphanedRows},
    {20261218000000, "add meeting list previews", k18MeetingListPreviews},
    {20261218000001, "add meeting search index", k19MeetingSearchIndex},
}};

}  // namespace

// The array has static storage, so the returned span stays valid for the whole run of the program.
std::span<const Migration> notebook_migrations() { return kMigrations; }

}  // namespace app_lib::database
