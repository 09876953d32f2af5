// Texts of the app-wide session and configuration state: the start time
// limit, the capture-source notices and the microphone recovery notices that
// the session status holder raises on every page.

export const sessionStateStrings = {
  startTimedOut: 'Recording start timed out after 120s',
  noSourceToStart: 'Choose a microphone or other people’s audio to start a session.',
  deviceDisconnected: (name: string) => `${name} disconnected`,
  usingDefaultMicrophone: 'Using the system default microphone.',
  usingDefaultAudioDevice: 'Using the system default audio device.',
  saveSourcesFailed: "Couldn't save your audio sources",
  ollamaModelsFailed: 'Failed to load Ollama models',
  initialMeetingTitle: '+ New Session',
  micSwitched: (device: string) => `Microphone switched to ${device}`,
  micSwitchedDetail: 'For this session only.',
  micSwapFailed: (device: string, error: string) => `Microphone fallback failed for ${device}: ${error}`,
  micUnavailable: 'No microphone available — listening to system audio only.',
  micRecoveryExhausted: (device: string) =>
    `Microphone '${device}' could not be recovered — recording continues without a microphone. Stop and restart to fix.`,
} as const;
