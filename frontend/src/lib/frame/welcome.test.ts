import { describe, expect, it } from 'vitest';
import { translate, lang } from '$lib/shared/i18n';
import { welcomeOriginToShow, welcomeText, type DbOrigin } from '$lib/frame/welcome';

const origin = (o: Partial<DbOrigin>): DbOrigin => ({ source: 'own', existed: false, db_path: '/data/stats.db', track_count: 12345, ...o });

describe('welcome notice', () => {
	it.each<[string, Partial<DbOrigin>, string, RegExp]>([
		['carry-over wins over existed', { seeded_from: '/old/app', existed: true }, 'Daten der bisherigen Installation übernommen', /^12\.345 Tracks — Ratings.*aus \/old\/app übernommen/],
		['restored', { source: 'restored', existed: true }, 'Statistik aus der Android-Sicherung wiederhergestellt', /^12\.345 Tracks — Bewertungen/],
		['existed, own folder: no folder phrase', { existed: true }, 'Bestehende Statistik-DB übernommen', /^12\.345 Tracks — Ratings, Play-Counts & Analyse/],
		['existed, override', { source: 'override', existed: true }, 'Bestehende Statistik-DB übernommen', /^12\.345 Tracks aus deinem gewählten Ordner — /],
		['unlisted source takes the existed rule', { source: 'seeded', existed: true }, 'Bestehende Statistik-DB übernommen', /^12\.345 Tracks — /],
		['failed carry-over', { seed_failed: 'locked' }, 'Daten der bisherigen Installation noch nicht übernommen', /^Die Übernahme ist fehlgeschlagen \(locked\)\./],
		// A retry that fails again puts the unused first-start database back: it is no database kept.
		['failed retry beside the first-start database', { seed_failed: 'locked', existed: true, track_count: 0 }, 'Daten der bisherigen Installation noch nicht übernommen', /^Die Übernahme ist fehlgeschlagen \(locked\)\./],
		['new', { source: 'seeded' }, 'Neue Statistik-DB wird angelegt', /^Ratings, Play-Counts & Analyse-Daten werden ab jetzt/],
		['empty carry-over text does not count', { seeded_from: '', seed_failed: '' }, 'Neue Statistik-DB wird angelegt', /^Ratings/]
	])('%s', (_name, o, head, sentence) => {
		const t = welcomeText(origin(o), translate, 'de', false);
		expect(t.head).toBe(head);
		expect(t.sentence).toMatch(sentence);
		expect(t.mark).toBe(o.seed_failed ? '!' : '✓');
		expect(t.mobileHint).toBeNull();
	});

	it('groups the count by language and treats a missing count as 0', () => {
		lang.set('en');
		expect(welcomeText(origin({ existed: true }), translate, 'en', false).sentence).toMatch(/^12,345 tracks /);
		lang.set('de');
		expect(welcomeText(origin({ existed: true, track_count: null }), translate, 'de', false).sentence).toMatch(/^0 Tracks /);
	});

	it('adds the import hint for a new database on a phone only', () => {
		expect(welcomeText(origin({}), translate, 'de', true).mobileHint).toBe('Daten der bisherigen Mavelin-App: dort „Datenbank → ⬇ Backup“, hier „⬆ Import“.');
		expect(welcomeText(origin({ existed: true }), translate, 'de', true).mobileHint).toBeNull();
	});
});

describe('when the welcome notice opens', () => {
	it.each<[string, Partial<DbOrigin>, string | null, boolean]>([
		['first start', {}, null, true],
		['seen before', { existed: true }, 'true', false],
		['a stored value other than "true" is not seen', { existed: true }, 'yes', true],
		// Closed at the start whose carry-over failed, the notice has told of that failure only:
		// the retry that fails again is told again, or the user restarted for nothing and never learned it.
		['seen before, carry-over failed again', { seed_failed: 'old.app: stats.db: locked', existed: true }, 'true', true]
	])('%s', (_name, o, acknowledged, opens) => {
		const given = origin(o);
		expect(welcomeOriginToShow(given, acknowledged)).toBe(opens ? given : null);
	});
});
