// Bundled with the pages; never fetched.
export const PRIVACY_POLICY = `## Our Privacy-First Commitment

Fennelstow keeps your meetings on this computer and leaves as few recoverable traces as it can. **Audio never leaves your device.** The one exception is opt-in: when you choose the private cloud for notes, the transcript text, with personal details scrubbed by default, is sent to verified sealed hardware.

## Data Processing

### On-Device Processing

- Transcription runs on this computer in a sandboxed speech worker with local Whisper or Parakeet models, without network access.
- Audio is captured and processed in memory only. No audio file is created or sent.
- Transcripts are held in locked memory. They are never shown, written to the notebook or logged, and they are wiped once your notes are saved.
- Notes are written by a sandboxed local model worker by default. Local model servers, custom HTTP endpoints and ordinary cloud providers are refused.
- As an opt-in, the private cloud runs a larger model on sealed hardware. The transcript is sent only after the model's trusted execution environment (an attested CPU enclave with confidential GPUs) has been verified.
- By default, e-mail addresses, phone numbers, links and ID numbers are replaced on this computer first, and the model is told to refer to people by role. You can turn scrubbing off for one session after confirming.

## What Is Stored

- Session titles, times, generated notes and your edits, encrypted in your notebook with a separate passphrase.
- Downloaded model files, and ordinary device and interface preferences.
- Operational logs, without meeting text or passphrases.
- Anything you copy, export or share outside the notebook is no longer protected by it.

## No Analytics or Telemetry

There are no usage analytics, crash reports or telemetry.

## Network Access

- The network is used to download the model files you choose.
- With the private cloud, Fennelstow also contacts the private cloud's host, sends attestation evidence (never meeting content) to the hardware makers' verification services, and fetches the host's published deployment files from a public source repository. That reveals which deployment is checked and nothing about your meeting.
- The processing workers have no network access.
- Unless **Check for updates automatically** is turned off under Settings › About, the update manifest is fetched at launch and every six hours, without any account, device or version identifier. The host serving it sees your IP address, the time and a user agent naming the updater's version. Updates download and install only when you choose, and only after their signature verifies against the key built into Fennelstow.

## Your Control

- **Access:** unlock your notebook to see your saved notes.
- **Export:** copy or export the notes you choose.
- **Delete:** delete single notes, or remove the application's data folder to erase everything.

Your notebook passphrase cannot be recovered. Without it, saved notes cannot be read.

## Changes to This Policy

Changes ship with application updates, and Fennelstow always shows the current version.

## Contact

Send privacy questions through **Contact** under Settings → About. Please leave meeting content out of your message.
`;
