import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { BACKEND_PATTERNS } from './patterns';
import { backendTexts } from '$lib/shared/testing/backendTexts.js';
import { EN, EN_MODULES } from './en';

type I18n = typeof import('./index');

// German literals that never reach the page as they stand: back-end texts the views look
// for inside an answer, and a device name's words that pick its icon.
const KEPT_GERMAN = new Set<string>(['nicht erreichbar', 'Audio-Ausgabe konnte nicht initialisiert werden', 'Datei nicht gefunden: ', ' noch nicht konfiguriert', 'kopfhörer']);
let bridge: FakeBridge;

async function fresh(setup?: (b: FakeBridge) => void): Promise<I18n> {
	bridge = installFakeBridge();
	bridge.on('get_setting', () => null);
	bridge.on('save_setting', () => null);
	setup?.(bridge);
	const i = await import('./index');
	void i.loadLanguageSetting();
	return i;
}

afterEach(() => bridge?.uninstall());

describe('interface texts', () => {
	it.each([
		// key, params, German, English
		['Titel', undefined, 'Titel', 'Title'],
		['Titel@@tracks', undefined, 'Titel', 'Tracks'],
		['{n} Titel', { n: 1 }, '1 Titel', '1 track'],
		['{n} Titel', { n: 0 }, '0 Titel', '0 tracks'],
		['{n} Titel', { n: 2 }, '2 Titel', '2 tracks'],
		['{n} Titel', undefined, '{n} Titel', '{n} track | {n} tracks'],
		['{n} Stern | {n} Sterne', { n: 1 }, '1 Stern', '1 star'],
		['Tag | Tage@@n', { n: 1 }, 'Tag', 'day'],
		['Tag | Tage@@n', { n: 3 }, 'Tage', 'days'],
		['Kein Eintrag {name} für {path}', { name: 'x' }, 'Kein Eintrag x für {path}', 'Kein Eintrag x für {path}'],
		['Ohne Tabelle@@ctx', undefined, 'Ohne Tabelle', 'Ohne Tabelle']
	])('%s %o', async (key, params, de, en) => {
		const i = await fresh();
		expect(i.translate(key, params)).toBe(de);
		i.lang.set('en');
		expect(i.translate(key, params)).toBe(en);
		expect(get(i._)(key, params)).toBe(en);
	});

	// The views' own sources, read as text: a literal handed to the translate functions needs
	// an English entry (one the same in both languages included), or the English interface
	// shows German.
	it('has an English entry for every literal text of the views', () => {
		const sources = import.meta.glob('/src/lib/**/*.{svelte,ts}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const missing: string[] = [];
		for (const [file, source] of Object.entries(sources)) {
			if (/\.(test|bench)\.ts$|\/i18n\/|\/testing\//.test(file)) continue;
			for (const m of source.matchAll(/(?:\$_|\btranslate|\bmarkText|\berr)\(\s*(['"`])((?:(?!\1)[^\\]|\\.)*)\1/g)) {
				if (m[1] === '`' && m[2].includes('${')) continue;
				const key = new Function(`return ${m[1]}${m[2]}${m[1]}`)() as string;
				if (EN[key] === undefined) missing.push(`${file}: ${key}`);
			}
		}
		expect(Object.keys(sources).length).toBeGreaterThan(100);
		expect(missing).toEqual([]);
	});

	// Every German-looking literal of the views, wherever it goes (a helper's argument, a tab's
	// label, a branch of a condition, the markup's own text), has an English entry or is one of
	// the few that never reach the page; so a text that skips the table is listed by name.
	it('lets no German literal reach the page without an English entry', () => {
		const sources = import.meta.glob('/src/**/*.{svelte,ts}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const german = /[äöüÄÖÜß]|\b(und|nicht|oder|der|die|das|ein|eine|kein|keine|mit|für|von|zum|zur|Titel|Ordner|Datei|Dateien|Empfehlungen|Wiedergabe|Sender|Einstellungen|abspielen|hinzufügen|entfernen|nehmen|gefunden|Abwählen|Auswählen|Std|Min|Sek|sek|importiert|exportiert|entfernt|gespeichert|geladen|gelöscht|ausgewählt|hinzugefügt|öffnen)\b/;
		const missing = new Set<string>();
		for (const [file, raw] of Object.entries(sources)) {
			// the legal documents are written once per language
			if (/\.(test|bench)\.ts$|\/i18n\/|\/testing\/|\/legalTexts\.ts$/.test(file)) continue;
			const source = raw.replace(/\/\*[\s\S]*?\*\//g, '').replace(/<!--[\s\S]*?-->/g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1')
				// what goes to the console only
				.replace(/console\.\w+\(\s*(['"`])(?:(?!\1)[^\\\n]|\\.)*\1/g, '');
			const texts: string[] = [];
			for (const m of source.matchAll(/(['"`])((?:(?!\1)[^\\\n]|\\.)*)\1/g)) {
				if (m[1] === '`' && m[2].includes('${')) continue;
				if (m[2].includes('$_(')) continue; // the text between two literals of one line
				texts.push(new Function(`return ${m[1]}${m[2]}${m[1]}`)() as string);
			}
			if (file.endsWith('.svelte')) {
				const markup = source.replace(/<script[\s\S]*?<\/script>|<style[\s\S]*?<\/style>/g, '');
				for (const m of markup.matchAll(/>([^<>{}]*[A-Za-zÄÖÜäöü][^<>{}]*)</g)) texts.push(m[1].trim());
			}
			for (const text of texts) {
				if (!german.test(text) || EN[text] !== undefined || KEPT_GERMAN.has(text)) continue;
				missing.add(`${file.replace('/src/', '')}: ${text}`);
			}
		}
		expect([...missing]).toEqual([]);
	});

	// A count of one takes the singular: where the word after the count changes with it, the
	// text carries both forms, in German as in English.
	it('gives a counted word both forms', () => {
		const englishPlural = /\{(?:n|count)\} (?:[a-z]+ )?[A-Za-z]*[a-z]s\b/;
		const germanPlural = /\{(?:n|count)\} (?:\S+ )?(?:Tracks|Tage|Tagen|Plays|Stationen|Einträge|Bewertungen|Tags|Zeilen|Duplikate|Regeln|Events|Änderungen|Sterne|Dateien|Gruppen|Knöpfe|Favoriten|Versuche|Sekunden|Minuten|Stunden|Treffer|Alben|Songs|Samples)\b/;
		const oneForm = Object.entries(EN).filter(([de, en]) => (germanPlural.test(de) && !de.includes(' | ')) || (englishPlural.test(en) && !en.includes(' | ')));
		expect(oneForm).toEqual([]);
	});

	it('the table is merged from its modules, later ones standing', () => {
		expect(Object.keys(EN).length).toBe(new Set(EN_MODULES.flatMap((m) => Object.keys(m))).size);
		for (const m of EN_MODULES) for (const k of Object.keys(m)) expect(EN[k]).toBeDefined();
	});
});

describe('back-end texts', () => {
	it('has the full pattern table', () => expect(BACKEND_PATTERNS).toHaveLength(162));

	it.each([
		['🇩🇪 Deutschland ist nicht erreichbar', '🇩🇪 Germany is not reachable'],
		['Das Zertifikat von https://10.77.0.1:4535 ist nicht vertrauenswürdig', 'The certificate of https://10.77.0.1:4535 is not trusted'],
		['Play: 10.79.0.2:49494 ist nicht erreichbar', 'Play: 10.79.0.2:49494 is not reachable'],
		['SetAVTransportURI: Verbindung zu 10.79.0.2:49494 abgebrochen', 'SetAVTransportURI: Connection to 10.79.0.2:49494 broken off'],
		['Falscher Code (1 Versuche übrig)', 'Wrong code (1 attempt left)'],
		['HTTP 403: Falscher Code (3 Versuche übrig)', 'HTTP 403: Wrong code (3 attempts left)'],
		['HTTP 500: Befehl: Server nicht bereit', 'HTTP 500: Command: Server not ready'],
		['Server nicht bereit', 'Server not ready'],
		[
			'Scan: Kein Zugriff auf /media/sd — Ordner unter Einstellungen → Bibliothek → Speicherzugriff freigeben. (2)',
			'Scan: No access to /media/sd — grant access to the folder under Settings → Library → Storage access. (2)'
		],
		['12 von 40 Titeln von Björk haben diesen Tag', '12 of 40 tracks by Björk carry this tag'],
		['Fokus-Mix · DJ-Flow', 'Focus mix · DJ-Flow'],
		['Chill-Mix', 'Chill mix'],
		['🌍 Weltweit', '🌍 Worldwide'],
		// A final hole takes the rest, line breaks included, and may be empty.
		['Export fehlgeschlagen: a\nb', 'Export failed: a\nb'],
		['Export fehlgeschlagen: ', 'Export failed: '],
		// Nested: a status around a German phrase, and a path that passes through.
		['Ordner „Export fehlgeschlagen: x“', 'Folder “Export failed: x”'],
		['Pfad nicht gefunden: /m/Jahr 2000', 'Path not found: /m/Jahr 2000'],
		['Failed to scan folder: Ordner nicht gefunden: /m/A', 'Failed to scan folder: Folder not found: /m/A'],
		['Datei nicht gefunden: /m/Jahr 2000/01.flac', 'File not found: /m/Jahr 2000/01.flac'],
		['Passt zur aktuellen Uhrzeit', 'Fits the time of day'],
		['Etwas völlig Unbekanntes', 'Etwas völlig Unbekanntes'],
		['', '']
	])('%s', async (text, en) => {
		const i = await fresh();
		expect(i.translateBackend(text)).toBe(text);
		i.lang.set('en');
		expect(i.translateBackend(text)).toBe(en);
		expect(get(i.td)(text)).toBe(en);
	});

	// The back end's own sources, read as text: every German literal it may send is shown in
	// English, as a whole text of the table or through a pattern; a stand-in fills each hole
	// that a format or a joined value leaves.
	it('has an English form for every German text of the back end', async () => {
		const i = await fresh();
		i.lang.set('en');
		const texts = backendTexts();
		// The scan reads the sources (a scan that finds nothing would pass anything).
		expect(texts).toContainEqual(['ml/predictor.cpp', 'Typisch für diesen Wochentag']);
		const missing: string[] = [];
		for (const [file, text] of texts) {
			const joined = `${/^\s/.test(text) ? '{}' : ''}${text}${/\s$/.test(text) ? '{}' : ''}`;
			const sample = joined.replace(/\{[^{}]*\}/g, 'x');
			if (i.translateBackend(sample) === sample) missing.push(`${file}: ${text}`);
		}
		expect(missing).toEqual([]);
	});

	it('translates groups three levels deep and keeps the fourth', async () => {
		const i = await fresh();
		i.lang.set('en');
		const nest = (inner: string, n: number): string => (n === 0 ? inner : nest(`Absturz: ${inner}`, n - 1));
		expect(i.translateBackend(nest('Absturz: Jahr 1', 3))).toBe('Crash: Crash: Crash: Crash: Jahr 1');
		expect(i.translateBackend(nest('Jahr 1', 3))).toBe('Crash: Crash: Crash: Year 1');
		expect(i.translateBackend(null)).toBe('');
	});
});

describe('the language store', () => {
	it('takes the local value first, then the setting, without writing that back', async () => {
		let answer!: (v: string) => void;
		const i = await fresh((b) => {
			b.storage.set('v8_language', 'en');
			b.on('get_setting', (a) => (a.key === 'appearance.v8.language' ? new Promise((r) => (answer = r)) : null));
		});
		expect(get(i.lang)).toBe('en');
		expect(bridge.root.lang).toBe('en');
		await settle();
		answer('de');
		await settle();
		expect(get(i.lang)).toBe('de');
		expect(bridge.root.lang).toBe('de');
		expect(bridge.storage.get('v8_language')).toBe('de');
		expect(bridge.callsOf('save_setting')).toEqual([]);
		i.lang.set('en');
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.language', value: 'en' }]);
	});

	it.each([
		['fr', null, 'de'],
		['fr', 'en', 'en'],
		['en', 'xx', 'en']
	])('local %s, setting %s gives %s', async (local, setting, want) => {
		const i = await fresh((b) => {
			b.storage.set('v8_language', local);
			b.on('get_setting', () => setting);
		});
		await settle();
		expect(get(i.lang)).toBe(want);
	});

	it('a failed settings read keeps the local value and still saves later changes', async () => {
		const i = await fresh((b) => {
			b.storage.set('v8_language', 'en');
			b.on('get_setting', () => {
				throw 'Failed to get setting: locked';
			});
		});
		await settle();
		expect(get(i.lang)).toBe('en');
		i.lang.set('de');
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.language', value: 'de' }]);
	});
});
