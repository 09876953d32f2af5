import { spawnSync } from 'node:child_process';
import { mkdir, symlink, truncate } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Generated stand-ins for the downloaded models, in the data folder where the
// back end looks for them: a random-weight Whisper model as "tiny-q5_1" and,
// when asked, a tiny GGUF notes model.
const here = dirname(fileURLToPath(import.meta.url));
const WHISPER_SCRIPT = resolve(here, '../../../tests/whisper/make_ggml_whisper.py');
const GGUF_SCRIPT = resolve(here, '../../../tests/notes/make_tiny_gguf.py');

export const SPEECH_MODEL = 'tiny-q5_1';
export const NOTES_MODEL = 'qwen3.5:2b';
const NOTES_MODEL_FILE = 'Qwen3.5-2B-Q4_K_M.gguf';
// The catalogue checks a built-in model's size; the generated model is padded (sparsely) to it.
const NOTES_MODEL_BYTES = 1221 * 1024 * 1024;

function make(script: string, out: string, what: string) {
  if (spawnSync('python3', [script, out], { stdio: 'inherit' }).status !== 0) throw new Error(`the ${what} was not made`);
}

/** Makes the models in `dir` (scratch) and puts them under `data`/models. */
export async function placeGeneratedModels(dir: string, data: string, { notes }: { notes: boolean }): Promise<void> {
  await mkdir(join(data, 'models'), { recursive: true, mode: 0o700 });
  const whisper = join(dir, 'ggml-random.bin');
  make(WHISPER_SCRIPT, whisper, 'Whisper model');
  await symlink(whisper, join(data, 'models', `ggml-${SPEECH_MODEL}.bin`));
  if (!notes) return;
  await mkdir(join(data, 'models', 'summary'), { mode: 0o700 });
  const gguf = join(data, 'models', 'summary', NOTES_MODEL_FILE);
  make(GGUF_SCRIPT, gguf, 'notes model');
  await truncate(gguf, NOTES_MODEL_BYTES);
}
