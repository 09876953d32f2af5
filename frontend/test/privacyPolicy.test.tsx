import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PolicyMarkdown } from '@/settings/PrivacyPolicy';
import { deepLinkTarget, sentence } from '@/settings/SettingsPage';
import { installHost } from './fakeHost';

describe('privacy policy markdown', () => {
  it('follows only https links, through open_external_url, and drops raw HTML', async () => {
    const host = installHost({ open_external_url: () => null });
    render(
      <PolicyMarkdown
        source={
          '## Links\n\n[secure](https://example.org/p) [plain](http://example.org/p) [relative](/settings) [script](javascript:alert(1))\n\n<img src=x onerror="alert(1)"><b>raw</b>'
        }
      />,
    );
    expect(document.querySelectorAll('a')).toHaveLength(0);
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('b')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['secure']);
    expect(screen.getByText('plain').tagName).toBe('SPAN');
    expect(screen.getByText('script').tagName).toBe('SPAN');
    fireEvent.click(screen.getByRole('button', { name: 'secure' }));
    await Promise.resolve();
    expect(host.callsOf('open_external_url')).toEqual([{ url: 'https://example.org/p' }]);
  });
});

describe('settings deep links and sentences', () => {
  it.each([
    ['', '?tab=privacy', 'private-cloud'],
    ['', '?tab=summaryModels', 'notes'],
    ['', '?tab=about', 'about'],
    ['', '?tab=notebook', 'notebook'],
    ['', '?tab=nothing', null],
    ['#about', '?tab=privacy', 'about'],
    ['#private-cloud', '', 'private-cloud'],
    ['#elsewhere', '', null],
  ])('hash %j and query %j land on %j', (hash, search, target) => {
    expect(deepLinkTarget(hash, search)).toBe(target);
  });

  it.each([
    [['email addresses'], 'Email addresses'],
    [['a', 'b'], 'A and b'],
    [['a', 'b', 'c'], 'A, b and c'],
  ])('%j reads as %j', (items, text) => {
    expect(sentence(items)).toBe(text);
  });
});
