// The crossfade length the audio settings show. `set_crossfade` stores the seconds it was
// given, before the engine holds them to its 0..12, and an older version or a hand edit may
// have stored more, or "+4", or "inf": the section reads the text by the rule the engine
// reads it with at the start, so it shows the length the engine fades with.
import { storedNumber } from './storedNumber';
import { decimalText, translateIn, type LangId } from '../shared/i18n';

export const CROSSFADE_MAX_SECS = 12;
export const CROSSFADE_DEFAULT_SECS = 4;

export function storedCrossfade(text: string | null | undefined): { enabled: boolean; seconds: number } {
	const secs = storedNumber(text, 0, CROSSFADE_MAX_SECS);
	// no number: the engine keeps its 0, no crossfade
	if (secs === null || secs <= 0) return { enabled: false, seconds: CROSSFADE_DEFAULT_SECS };
	return { enabled: true, seconds: secs };
}

/**
 * The length as a screen reader says it, in the language shown: "4,0 Sekunden". The display's
 * "4.0s" was read with a decimal point in German and its unit as the letter s.
 */
export const crossfadeSpoken = (seconds: number, language: LangId): string =>
	translateIn(language, '{secs} Sekunden', { secs: decimalText(Number(seconds) || 0, 1, language) });
