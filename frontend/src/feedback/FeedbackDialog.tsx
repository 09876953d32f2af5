import { useId, useState, type FormEvent } from 'react';
import { errorText, invoke } from '@/bridge';
import { codePointLength, takeCodePoints } from '@/lib/text';
import { feedbackStrings as S, FEEDBACK_MAX_LENGTH } from '@/strings/feedback';
import { Button } from '@/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/ui/dialog';
import { Input, Textarea } from '@/ui/input';
import { Label } from '@/ui/label';
import { notify } from '@/ui/toast';

// Kept for the life of the page only, shared by every place that opens the dialog.
let rememberedEmail = '';

export function canSendFeedback(message: string, sending: boolean): boolean {
  return !sending && message.trim() !== '' && codePointLength(message) <= FEEDBACK_MAX_LENGTH;
}

export function FeedbackDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const [message, setMessage] = useState('');
  const [email, setEmailState] = useState(rememberedEmail);
  const [sending, setSending] = useState(false);
  const messageId = useId();
  const emailId = useId();

  const setEmail = (value: string) => {
    rememberedEmail = value;
    setEmailState(value);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSendFeedback(message, sending)) return;
    setSending(true);
    try {
      const trimmedEmail = email.trim();
      // Only what the user typed leaves the device: no session or notes data.
      await invoke('send_feedback', { message, email: trimmedEmail === '' ? null : trimmedEmail });
      notify.success(S.sent);
      setMessage('');
      onOpenChange(false);
    } catch (failure) {
      notify.error(S.failed, { description: errorText(failure) });
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => (sending ? undefined : onOpenChange(next))}>
      <DialogContent
        closeDisabled={sending}
        onEscapeKeyDown={(e) => sending && e.preventDefault()}
        onInteractOutside={(e) => sending && e.preventDefault()}
      >
        <form onSubmit={submit} className="grid gap-4">
          <DialogHeader>
            <DialogTitle>{S.title}</DialogTitle>
            <DialogDescription>{S.description}</DialogDescription>
          </DialogHeader>
          <div className="grid gap-2">
            <Label htmlFor={messageId}>{S.messageLabel}</Label>
            <Textarea
              id={messageId}
              rows={6}
              autoFocus
              placeholder={S.messagePlaceholder}
              disabled={sending}
              value={message}
              // The limit is in characters; the maxlength attribute would
              // count UTF-16 units and stop an emoji message at half length.
              onChange={(e) => setMessage(takeCodePoints(e.target.value, FEEDBACK_MAX_LENGTH))}
              className="resize-none"
            />
          </div>
          <div className="grid gap-2">
            <Label htmlFor={emailId}>
              {S.emailLabel} <span className="font-normal text-muted-foreground">{S.emailOptional}</span>
            </Label>
            <Input
              id={emailId}
              type="email"
              autoComplete="email"
              placeholder={S.emailPlaceholder}
              disabled={sending}
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </div>
          <p className="text-xs text-muted-foreground">{S.privacy}</p>
          <DialogFooter>
            <Button variant="outline" disabled={sending} onClick={() => onOpenChange(false)}>
              {S.cancel}
            </Button>
            <Button type="submit" disabled={!canSendFeedback(message, sending)}>
              {sending ? S.sending : S.send}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
