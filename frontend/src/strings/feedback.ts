export const feedbackStrings = {
  openButton: 'Give feedback',
  title: 'Give feedback',
  description: 'Tell us what’s working, what isn’t, or what you wish Fennelstow did.',
  messageLabel: 'Message',
  messagePlaceholder: 'What happened, and what did you expect?',
  emailLabel: 'Email',
  emailOptional: '(optional, so we can reply)',
  emailPlaceholder: 'you@example.com',
  privacy:
    'Your message, the app version and your operating system go to the makers through a hosted form service. Nothing from your sessions or notes is included.',
  cancel: 'Cancel',
  send: 'Send',
  sending: 'Sending…',
  sent: 'Thanks, your feedback was sent.',
  failed: 'Couldn’t send feedback',
} as const;

export const FEEDBACK_MAX_LENGTH = 5000;
