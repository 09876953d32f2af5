import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { constants, readFileSync } from 'node:fs';
import { mkdir, open, readFile, stat, writeFile, type FileHandle } from 'node:fs/promises';
import { createConnection } from 'node:net';
import { join } from 'node:path';

// A PulseAudio server of the test's own (no D-Bus, a private runtime folder)
// whose default microphone is a pipe the test writes 16 kHz mono speech
// into, as the back end's real-server recording tests do.

export function haveProgram(name: string): boolean {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

export interface PulseServer {
  env: Record<string, string>;
  /** Plays 16-bit 16 kHz mono samples into the microphone in real time. */
  play(pcm: Buffer): Promise<void>;
  close(): Promise<void>;
}

const RATE_BYTES_PER_SECOND = 16_000 * 2;
const CHUNK_MS = 100;
/** The pipe microphone's name as the back end lists it. */
export const PIPE_MICROPHONE = 'FifoMic';

/** What a session's microphone plays: silence first (the start checks the microphone), then the speech twice. */
export function sessionAudio(voice: Buffer): Buffer {
  const silence = (seconds: number) => Buffer.alloc(RATE_BYTES_PER_SECOND * seconds);
  return Buffer.concat([silence(8), voice, silence(3), voice, silence(3)]);
}

async function isFifo(path: string): Promise<boolean> {
  return stat(path).then(
    (s) => s.isFIFO(),
    () => false,
  );
}

async function accepts(socket: string): Promise<boolean> {
  return new Promise((done) => {
    const c = createConnection(socket);
    c.once('connect', () => {
      c.destroy();
      done(true);
    });
    c.once('error', () => done(false));
  });
}

export async function startPulse(dir: string): Promise<PulseServer> {
  const xdg = join(dir, 'xdg');
  await mkdir(xdg, { recursive: true, mode: 0o700 });
  const socket = join(dir, 'native');
  const fifo = join(dir, 'mic.fifo');
  await writeFile(
    join(dir, 'default.pa'),
    [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      'load-module module-null-sink sink_name=appout rate=48000 sink_properties=device.description=AppOut',
      `load-module module-pipe-source source_name=fifomic file=${fifo} format=s16le rate=16000 channels=1 source_properties=device.description=${PIPE_MICROPHONE}`,
      'set-default-sink appout',
      'set-default-source fifomic',
      '',
    ].join('\n'),
  );
  const env = { HOME: dir, XDG_RUNTIME_DIR: xdg, PATH: process.env.PATH ?? '/usr/bin:/bin' };
  const daemon: ChildProcess = spawn(
    'pulseaudio',
    ['-n', '-F', join(dir, 'default.pa'), '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '--use-pid-file=no', `--log-target=file:${join(dir, 'daemon.log')}`],
    { env, stdio: 'ignore' },
  );
  // The socket listens from the script's first line on, before the server
  // has made the pipe: ready only once the pipe microphone's FIFO is there.
  const deadline = Date.now() + 30_000;
  while (!((await accepts(socket)) && (await isFifo(fifo)))) {
    if (Date.now() > deadline || daemon.exitCode !== null) throw new Error(`PulseAudio did not start: ${await readFile(join(dir, 'daemon.log'), 'utf8').catch(() => '')}`);
    await new Promise((r) => setTimeout(r, 20));
  }

  // Written one chunk at a time, only while playing: the server reads the
  // pipe only while something records, and a write into a full pipe holds
  // one of node's few file-system threads until it drains. Opened without
  // O_CREAT: a regular file made in the FIFO's place would make the server
  // refuse the pipe microphone.
  let mic: FileHandle | null = await open(fifo, constants.O_WRONLY);
  let stopped = false;
  const chunkBytes = (RATE_BYTES_PER_SECOND * CHUNK_MS) / 1000;

  return {
    env: { PULSE_SERVER: `unix:${socket}`, XDG_RUNTIME_DIR: xdg },
    async play(pcm) {
      const began = Date.now();
      for (let i = 0, n = 0; i < pcm.length && !stopped; i += chunkBytes, n++) {
        const part = Buffer.alloc(chunkBytes);
        pcm.copy(part, 0, i, Math.min(pcm.length, i + chunkBytes));
        await mic?.write(part);
        // Real time: the next chunk is due CHUNK_MS after this one.
        const due = began + (n + 1) * CHUNK_MS;
        await new Promise((r) => setTimeout(r, Math.max(0, due - Date.now())));
      }
    },
    async close() {
      stopped = true;
      daemon.kill('SIGKILL');
      await mic?.close().catch(() => {});
      mic = null;
    },
  };
}

/** 16-bit 16 kHz mono speech of `text` from espeak-ng through sox. */
export function speech(text: string, dir: string): Buffer {
  const wav = join(dir, 'speech.wav');
  const raw = join(dir, 'speech.raw');
  if (spawnSync('espeak-ng', ['-w', wav, text]).status !== 0) throw new Error('espeak-ng failed');
  if (spawnSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw]).status !== 0) {
    throw new Error('sox failed');
  }
  return readFileSync(raw);
}
