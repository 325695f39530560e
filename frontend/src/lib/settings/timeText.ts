// Short time texts of the settings views: a countdown as minutes and seconds, and how
// long ago something happened.
import { dateLocale, type LangId } from '../shared/i18n';

/** "12:05": whole minutes (also above 60) and two-digit seconds; "–:––" for an unknown value, 0 for a negative one. */
export function minutesSeconds(totalSeconds: number | null | undefined): string {
	if (typeof totalSeconds !== 'number' || !Number.isFinite(totalSeconds)) return '–:––';
	const s = Math.max(0, Math.floor(totalSeconds));
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** A view text with its values, translated where it is shown. */
export interface ViewText {
	key: string;
	params?: Record<string, unknown>;
}

/**
 * How long ago `thenMs` was: "gerade eben", "vor {n} Min.", "vor {n} Std.", else the date
 * in the language's form (with the time when `withTime`). The two views that show it round
 * the counts differently, hence `round`.
 */
export function agoText(
	thenMs: number,
	nowMs: number,
	language: LangId,
	opts: { round: (x: number) => number; withTime?: boolean }
): ViewText {
	const s = Math.max(0, Math.round((nowMs - thenMs) / 1000));
	if (s < 60) return { key: 'gerade eben' };
	if (s < 3600) return { key: 'vor {n} Min.', params: { n: opts.round(s / 60) } };
	if (s < 86400) return { key: 'vor {n} Std.', params: { n: opts.round(s / 3600) } };
	const d = new Date(thenMs);
	const locale = dateLocale(language);
	const text = opts.withTime ? d.toLocaleString(locale, { dateStyle: 'short', timeStyle: 'short' }) : d.toLocaleDateString(locale);
	return { key: '{text}', params: { text } };
}
