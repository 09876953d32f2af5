import { shellStrings as S } from '@/strings/shell';

export function NotFoundPage() {
  return (
    <div className="flex h-full items-center justify-center">
      <div className="flex items-center gap-5">
        <h1 className="border-r pr-5 text-2xl font-semibold">{S.notFoundCode}</h1>
        <p className="text-sm">{S.notFoundText}</p>
      </div>
    </div>
  );
}
