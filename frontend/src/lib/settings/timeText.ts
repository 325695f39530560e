// Short time texts of the settings views: a countdown as minutes and seconds, and how
// long ago something happened.
import { translate, dateLocale, lang } from '../shared/i18n';
import { get } from 'svelte/store';

/** "12:05": whole minutes (also above 60) and two-digit seconds; "–:––" for an unknown value, 0 for a negative one. */
export function minutesSeconds(totalSeconds: number | null | undefined): string {
	if (typeof totalSeconds !== 'number' || !Number.isFinite(totalSeconds)) return '–:––';
	const s = Math.max(0, Math.floor(totalSeconds));
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/**
 * "gerade eben", "vor {n} Min.", "vor {n} Std.", else the date (with the time when
 * `withTime`). The two views that show it round the counts differently, hence `round`.
 */
export function agoText(thenMs: number, nowMs: number, opts: { round: (x: number) => number; withTime?: boolean }): string {
	const s = Math.max(0, Math.round((nowMs - thenMs) / 1000));
	if (s < 60) return translate('gerade eben');
	if (s < 3600) return translate('vor {n} Min.', { n: opts.round(s / 60) });
	if (s < 86400) return translate('vor {n} Std.', { n: opts.round(s / 3600) });
	const d = new Date(thenMs);
	const locale = dateLocale(get(lang));
	return opts.withTime ? d.toLocaleString(locale) : d.toLocaleDateString(locale);
}
