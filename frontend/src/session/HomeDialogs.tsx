import { SpeechModelChooser } from '@/speech/SpeechModelChooser';
import { Globe } from 'lucide-react';
import { useConfig } from '@/state/ConfigProvider';
import { useRecordingState } from '@/state/RecordingStateProvider';
import { homeStrings as S, TRANSCRIPTION_LANGUAGES } from '@/strings/home';
import { fill } from '@/lib/text';
import { Button } from '@/ui/button';
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from '@/ui/dialog';
import { Label } from '@/ui/label';
import { Switch } from '@/ui/switch';
import { notify } from '@/ui/toast';
import { languageName } from './sessionLogic';

const AUTOMATIC = new Set(['auto', 'auto-translate']);

export function LanguageDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { selectedLanguage, setSelectedLanguage } = useConfig();
  const { isRecording } = useRecordingState();
  const name = languageName(selectedLanguage) ?? selectedLanguage;

  const choose = (code: string) => {
    try {
      setSelectedLanguage(code);
      notify.success(S.languageSaved, { description: fill(S.languageSavedDescription, { name: languageName(code) ?? code }) });
    } catch (error) {
      notify.error(S.languageSaveFailed, { description: error instanceof Error ? error.message : String(error) });
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>{S.languageSettings}</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col gap-2">
          <Label htmlFor="transcription-language">{S.transcriptionLanguage}</Label>
          <select
            id="transcription-language"
            value={selectedLanguage}
            disabled={isRecording}
            onChange={(e) => choose(e.target.value)}
            className="h-9 rounded-md border border-input bg-card px-2 text-sm disabled:opacity-50"
          >
            {TRANSCRIPTION_LANGUAGES.map(([code, label]) => (
              <option key={code} value={code}>
                {AUTOMATIC.has(code) ? label : `${label} (${code})`}
              </option>
            ))}
          </select>
          <p className="text-sm">
            <span className="text-muted-foreground">{S.current}</span> {name}
          </p>
          {selectedLanguage === 'auto' ? (
            <div className="rounded-md border border-warning-border bg-warning-soft p-3 text-sm">
              <p className="font-semibold">{S.autoWarning}</p>
              <p>{S.autoAdvice}</p>
            </div>
          ) : selectedLanguage === 'auto-translate' ? (
            <div className="rounded-md border bg-info-soft p-3 text-sm">
              <p className="flex items-center gap-1.5 font-semibold">
                <Globe className="size-4" aria-hidden />
                {S.translateTitle}
              </p>
              <p>{S.translateText}</p>
            </div>
          ) : (
            <p className="text-sm text-muted-foreground">{fill(S.optimizedFor, { name })}</p>
          )}
        </div>
        <DialogFooter>
          <Button onClick={() => onOpenChange(false)}>{S.done}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

/** Opened when no speech model is ready; the speech model chooser sits in its body. */
export function ModelSelectorDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { showConfidenceIndicator, toggleConfidenceIndicator, transcriptModelConfig, setTranscriptModelConfig } = useConfig();
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-h-[90vh] max-w-xl overflow-y-auto" data-testid="model-selector-dialog">
        <DialogHeader>
          <DialogTitle>{S.modelSetupTitle}</DialogTitle>
        </DialogHeader>
        <SpeechModelChooser config={transcriptModelConfig} setConfig={setTranscriptModelConfig} onChosen={() => onOpenChange(false)} />
        <DialogFooter className="items-center sm:justify-between">
          <div className="flex items-center gap-3">
            <Switch
              id="confidence-indicator"
              checked={showConfidenceIndicator}
              onCheckedChange={(on) => toggleConfidenceIndicator(on)}
            />
            <div>
              <Label htmlFor="confidence-indicator">{S.confidenceTitle}</Label>
              <p className="text-xs text-muted-foreground">{S.confidenceText}</p>
            </div>
          </div>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            {S.cancel}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
