import {
  dotOpacity,
  slashProgress,
  tileOpacity,
  tileScale,
  viewfinderOffset,
  viewfinderOpacity,
  wordmarkOpacity,
  wordmarkRise,
} from '@/lib/logoMath';
import { shellStrings } from '@/strings/shell';
import { BRACKETS } from './mark';

const SLASH_FROM = { x: 188, y: 312 };
const SLASH_LENGTH = 124; // along each axis

/** The mark drawn at time `t` (seconds), with the wordmark below it. */
export function AnimatedLogo({ t, size, beta = false }: { t: number; size: number; beta?: boolean }) {
  const tile = tileOpacity(t);
  const scale = tileScale(t);
  const vf = viewfinderOpacity(t);
  const along = viewfinderOffset(t) / Math.SQRT2;
  const slash = slashProgress(t);
  const word = wordmarkOpacity(t);
  return (
    <div role="img" aria-label={shellStrings.productName} className="flex flex-col items-center">
      <svg viewBox="0 0 500 500" width={size} height={size} aria-hidden className="block overflow-visible">
        <rect
          x="50"
          y="50"
          width="400"
          height="400"
          rx="94"
          fill="var(--mark-tile)"
          stroke="var(--mark-outline)"
          strokeWidth="2"
          opacity={tile}
          transform={`translate(250 250) scale(${scale}) translate(-250 -250)`}
        />
        <g fill="none" stroke="var(--mark-navy)" strokeWidth="20" strokeLinecap="round" strokeLinejoin="round" opacity={vf}>
          {BRACKETS.map((b) => (
            <path key={b.d} d={b.d} transform={`translate(${b.dx * along} ${b.dy * along})`} />
          ))}
        </g>
        <circle cx="250" cy="250" r="72" fill="var(--mark-dot)" opacity={dotOpacity(t)} />
        {slash > 0 && (
          <line
            x1={SLASH_FROM.x}
            y1={SLASH_FROM.y}
            x2={SLASH_FROM.x + SLASH_LENGTH * slash}
            y2={SLASH_FROM.y - SLASH_LENGTH * slash}
            stroke="var(--mark-navy)"
            strokeWidth="26"
            strokeLinecap="round"
          />
        )}
      </svg>
      <div
        className="flex items-center gap-3 font-serif leading-none tracking-[0.01em] text-(--mark-navy)"
        style={{
          fontSize: size * 0.258,
          marginTop: size * 0.086,
          opacity: word,
          transform: `translateY(${wordmarkRise(t)}px)`,
        }}
      >
        <span>{shellStrings.productName}</span>
        {beta && (
          <span className="rounded-[5px] border border-(--mark-navy)/40 px-1.5 py-0.5 font-sans text-[11px] font-semibold tracking-[0.12em]">
            {shellStrings.betaBadge}
          </span>
        )}
      </div>
    </div>
  );
}
