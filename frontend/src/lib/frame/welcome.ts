// What the first-run notice says about where the statistics database came from. The first
// matching case wins; a source not named below falls through to the existed/new rules.
import { numberLocale, type LangId, type TranslateFn } from '$lib/shared/i18n';

export interface DbOrigin {
	source: string;
	existed: boolean;
	db_path: string;
	track_count?: number | null;
	seeded_from?: string | null;
	seed_failed?: string | null;
	imported?: boolean;
	/** One line each for a store or log set aside at this start, or another notice of its preparation. */
	set_aside?: string[];
}

export type WelcomeCase = 'seeded' | 'restored' | 'existed' | 'seedFailed' | 'new';

export interface WelcomeText {
	kind: WelcomeCase;
	/** "!" for the failed carry-over, else a check mark. */
	mark: '✓' | '!';
	head: string;
	sentence: string;
	/** Only on a mobile platform, for a new database. */
	mobileHint: string | null;
}

export function welcomeCase(o: DbOrigin): WelcomeCase {
	if (o.seeded_from) return 'seeded';
	if (o.source === 'restored') return 'restored';
	// A carry-over fails with a database beside it only when a retry put back the unused one
	// of the first start: that is no database kept, and the user has to know it failed again.
	if (o.seed_failed) return 'seedFailed';
	if (o.existed) return 'existed';
	return 'new';
}

/**
 * The origin the first-run notice opens with, or null. Once closed it stays closed, except
 * for a carry-over that failed at this start: the retry that fails again keeps the first
 * start's settings, which say the notice was seen, and without it the user who restarted as
 * the notice asked would meet empty stores without a word.
 */
export function welcomeOriginToShow(origin: DbOrigin, acknowledged: string | null | undefined): DbOrigin | null {
	return acknowledged !== 'true' || origin.seed_failed ? origin : null;
}

export function welcomeText(o: DbOrigin, t: TranslateFn, language: LangId, mobile: boolean): WelcomeText {
	const count = t('{count} Track | {count} Tracks', { n: o.track_count ?? 0, count: (o.track_count ?? 0).toLocaleString(numberLocale(language)) });
	const kind = welcomeCase(o);
	const base = { kind, mark: '✓' as const, mobileHint: null };
	switch (kind) {
		case 'seeded':
			return {
				...base,
				head: t('Daten der bisherigen Installation übernommen'),
				sentence: `${count} ${t('— Ratings, Play-Counts und Analyse-Daten wurden aus {folder} übernommen. Die bisherige Installation bleibt unverändert und kann deinstalliert werden.', { folder: o.seeded_from })}`
			};
		case 'restored':
			return {
				...base,
				head: t('Statistik aus der Android-Sicherung wiederhergestellt'),
				sentence: `${count} ${t('— Bewertungen, Play-Counts und Tags sind zurück. Gekoppelte Geräte bitte neu koppeln und Musikordner neu freigeben; Fingerprints und Audio-Analyse berechnet die App im Hintergrund neu.')}`
			};
		case 'existed': {
			const folder = o.source === 'override' ? ` ${t('aus deinem gewählten Ordner')}` : '';
			return {
				...base,
				head: t('Bestehende Statistik-DB übernommen'),
				sentence: `${count}${folder} ${t('— Ratings, Play-Counts & Analyse-Daten bleiben erhalten. Eine Neuinstallation oder ein Update überschreibt deine Datenbank nie.')}`
			};
		}
		case 'seedFailed':
			return {
				...base,
				mark: '!',
				head: t('Daten der bisherigen Installation noch nicht übernommen'),
				sentence: t('Die Übernahme ist fehlgeschlagen ({error}). Schließe die bisherige Mavelin-Version und starte diese App neu — die Übernahme wird dann wiederholt, solange du hier noch nichts bewertet oder abgespielt hast.', { error: o.seed_failed })
			};
		case 'new':
			return {
				...base,
				head: t('Neue Statistik-DB wird angelegt'),
				sentence: t('Ratings, Play-Counts & Analyse-Daten werden ab jetzt im Hintergrund aufgebaut. Sie liegen geschützt im App-Datenordner und bleiben bei späteren Updates erhalten.'),
				mobileHint: mobile ? t('Daten der bisherigen Mavelin-App: dort „Datenbank → ⬇ Backup“, hier „⬆ Import“.') : null
			};
	}
}

/** The offer list; the first two lines are product names and stay as they are. */
export const WELCOME_FEATURES: readonly { text: string; translated: boolean }[] = [
	{ text: 'Media-Hub: Plex · Jellyfin · Emby · Subsonic', translated: false },
	{ text: 'Streaming: Sonos · Chromecast · DLNA · AirPlay', translated: false },
	{ text: 'Empfehlungen aus deinen Hörgewohnheiten', translated: true },
	{ text: 'Audio-Analyse: BPM · Tonart · Chroma · MFCC', translated: true },
	{ text: 'Songtexte aus Datei, .lrc und LRCLIB', translated: true }
];
