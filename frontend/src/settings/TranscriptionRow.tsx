import { useCallback, useEffect, useState } from 'react';
import { AudioLines } from 'lucide-react';
import { invoke } from '@/bridge';
import { parakeetInfo, WHISPER_SIZES_MB } from '@/downloads/models';
import { cn } from '@/lib/cn';
import { rowStatus, SpeechModelChooser, type SpeechModelEntry } from '@/speech/SpeechModelChooser';
import { useConfig } from '@/state/ConfigProvider';
import { settingsStrings as S } from '@/strings/settings';
import { Button } from '@/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/ui/dialog';
import { SettingsRow } from '@/ui/settings-section';

type Badge = 'checking' | 'installed' | 'downloading' | 'missing';

/** "Parakeet v3 (Int8)" for the usual identifiers, "Whisper <name>" for Whisper. */
export function engineModelName(provider: string, model: string): string {
  if (provider === 'localWhisper') return `Whisper ${model}`;
  const m = /^parakeet-tdt-[\d.]+b-v(\d+)-(int8|fp32)$/.exec(model);
  return m ? `Parakeet v${m[1]} (${m[2] === 'int8' ? 'Int8' : 'FP32'})` : model;
}

function sizeOf(provider: string, model: string): string | null {
  const mb = provider === 'localWhisper' ? WHISPER_SIZES_MB[model] : parakeetInfo(model)?.sizeMb;
  if (!mb) return null;
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

export function TranscriptionRow() {
  const { transcriptModelConfig, setTranscriptModelConfig } = useConfig();
  const { provider, model } = transcriptModelConfig;
  const [badge, setBadge] = useState<Badge>('checking');
  const [open, setOpen] = useState(false);

  const read = useCallback(async () => {
    setBadge('checking');
    try {
      if (provider === 'parakeet') await invoke('parakeet_init');
      const list = await invoke<SpeechModelEntry[]>(provider === 'localWhisper' ? 'whisper_get_available_models' : 'parakeet_get_available_models');
      const status = rowStatus((list ?? []).find((m) => m.name === model)?.status);
      setBadge(status.kind === 'Available' ? 'installed' : status.kind === 'Downloading' ? 'downloading' : 'missing');
    } catch {
      setBadge('missing');
    }
  }, [provider, model]);

  useEffect(() => {
    if (!open) void read();
  }, [read, open]);

  const size = sizeOf(provider, model);
  const look: Record<Badge, [string, string]> = {
    checking: [S.checking, 'bg-muted text-muted-foreground'],
    installed: [S.installed, 'bg-success/15 text-success'],
    downloading: [S.downloading, 'bg-info-soft text-primary'],
    missing: [S.notInstalled, 'bg-warning/15 text-warning'],
  };
  return (
    <>
      <SettingsRow
        icon={<AudioLines />}
        title={S.transcriptionEngine}
        description={[engineModelName(provider, model), size].filter(Boolean).join(' · ')}
        control={
          <div className="flex items-center gap-3">
            <span data-testid="engine-status" className={cn('rounded-full px-2 py-0.5 text-xs font-medium', look[badge][1])}>
              {look[badge][0]}
            </span>
            <Button variant="outline" size="sm" onClick={() => setOpen(true)}>
              {S.change}
            </Button>
          </div>
        }
      />
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent className="max-h-[90vh] max-w-xl overflow-y-auto">
          <DialogHeader>
            <DialogTitle>{S.transcriptionEngine}</DialogTitle>
            <DialogDescription>{S.transcriptionDialogDescription}</DialogDescription>
          </DialogHeader>
          <SpeechModelChooser config={transcriptModelConfig} setConfig={setTranscriptModelConfig} onChosen={() => setOpen(false)} />
        </DialogContent>
      </Dialog>
    </>
  );
}
