export const shellStrings = {
  productName: 'Fennelstow',
  betaBadge: 'BETA',
  stickyNote: 'Stays until resolved',
  notFoundCode: '404',
  notFoundText: 'This page could not be found.',
} as const;
