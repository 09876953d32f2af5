import type { ReactNode } from 'react';
import { cn } from '@/lib/cn';

/** A titled card of settings rows, rows divided by rules. */
export function SettingsSection({
  title,
  description,
  children,
  className,
}: {
  title: ReactNode;
  description?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <section className={cn('space-y-3', className)}>
      <div className="space-y-1">
        <h2 className="text-[17px] font-bold leading-6">{title}</h2>
        {description && <p className="text-sm text-muted-foreground">{description}</p>}
      </div>
      <div className="divide-y overflow-hidden rounded-xl bg-card ring-1 ring-border">{children}</div>
    </section>
  );
}

/** One row: optional icon, title and description at the left, the control at the right (below on narrow widths). */
export function SettingsRow({
  icon,
  title,
  description,
  control,
}: {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
}) {
  return (
    <div className="flex flex-wrap items-center gap-x-4 gap-y-3 px-[18px] py-3.5">
      {icon && <div className="shrink-0 text-muted-foreground [&_svg]:size-[18px]">{icon}</div>}
      <div className="min-w-[200px] flex-1">
        <div className="text-[15px] font-semibold leading-5">{title}</div>
        {description && <div className="mt-0.5 text-[13px] leading-[18px] text-muted-foreground">{description}</div>}
      </div>
      {control && <div className="shrink-0">{control}</div>}
    </div>
  );
}
