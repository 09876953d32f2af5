// The privacy policy: bundled Markdown, rendered without raw HTML; only
// https links are followed, and only through the back end's opener.
import type { ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { invoke } from '@/bridge';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/ui/dialog';
import { PRIVACY_POLICY } from './privacyPolicyText';

export const isFollowableLink = (href: string | undefined): href is string => typeof href === 'string' && href.startsWith('https://');

const components: Components = {
  h2: ({ children }) => <h2 className="mt-5 text-base font-bold">{children}</h2>,
  h3: ({ children }) => <h3 className="mt-3 text-sm font-semibold">{children}</h3>,
  p: ({ children }) => <p className="mt-2 text-sm leading-6">{children}</p>,
  ul: ({ children }) => <ul className="mt-2 list-disc space-y-1 pl-5 text-sm">{children}</ul>,
  strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
  a: ({ href, children }) => <PolicyLink href={href}>{children}</PolicyLink>,
  // Nothing else that Markdown can express is wanted here.
  img: () => null,
};

function PolicyLink({ href, children }: { href?: string; children?: ReactNode }) {
  if (!isFollowableLink(href)) return <span>{children}</span>;
  return (
    <button
      type="button"
      className="font-medium text-primary underline underline-offset-2"
      onClick={() => invoke('open_external_url', { url: href }).catch((e) => console.warn('[settings] could not open the link', e))}
    >
      {children}
    </button>
  );
}

export function PolicyMarkdown({ source }: { source: string }) {
  return (
    <Markdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
      {source}
    </Markdown>
  );
}

export function PrivacyPolicyDialog({ open, onOpenChange, source = PRIVACY_POLICY }: { open: boolean; onOpenChange(open: boolean): void; source?: string }) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent data-testid="privacy-policy" className="flex max-h-[85vh] max-w-2xl flex-col">
        <DialogTitle>Privacy policy</DialogTitle>
        <DialogDescription className="sr-only">Privacy policy</DialogDescription>
        <div className="min-h-0 flex-1 overflow-y-auto pr-2">
          <PolicyMarkdown source={source} />
        </div>
      </DialogContent>
    </Dialog>
  );
}
