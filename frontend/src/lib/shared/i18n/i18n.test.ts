import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { BACKEND_PATTERNS } from './patterns';
import { backendSource, backendTexts } from '$lib/shared/testing/backendTexts.js';
import { EN, EN_MODULES } from './en';
import { DE } from './de';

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
		['{n} Favorit | {n} Favoriten', { n: 1 }, '1 Favorit', '1 favourite'],
		['{n} Favorit | {n} Favoriten', { n: 0 }, '0 Favoriten', '0 favourites'],
		['Tag | Tage@@n', { n: 1 }, 'Tag', 'day'],
		['Tag | Tage@@n', { n: 3 }, 'Tage', 'days'],
		['{n} TREFFER · TIPPEN ODER ENTER ZUM ABSPIELEN', { n: 1 }, '1 TREFFER · TIPPEN ODER ENTER ZUM ABSPIELEN', '1 MATCH · TAP OR ENTER TO PLAY'],
		['{n} TREFFER · TIPPEN ODER ENTER ZUM ABSPIELEN', { n: 0 }, '0 TREFFER · TIPPEN ODER ENTER ZUM ABSPIELEN', '0 MATCHES · TAP OR ENTER TO PLAY'],
		['{n} waren schon im Ordner', { n: 1 }, '1 war schon im Ordner', '1 was already in the folder'],
		['{n} waren schon im Ordner', { n: 2 }, '2 waren schon im Ordner', '2 were already in the folder'],
		['{n} Track(s) konnten nicht geschrieben werden — Details in der Konsole.', { n: 1 }, '1 Track konnte nicht geschrieben werden — Details in der Konsole.', '1 track could not be written — details in the console.'],
		['{n} Track(s) konnten nicht geschrieben werden — Details in der Konsole.', { n: 3 }, '3 Track(s) konnten nicht geschrieben werden — Details in der Konsole.', '3 tracks could not be written — details in the console.'],
		['{n} Titel laufen als Nächstes', { n: 1 }, '1 Titel läuft als Nächstes', '1 track plays next'],
		['{n} Titel laufen als Nächstes', { n: 2 }, '2 Titel laufen als Nächstes', '2 tracks play next'],
		['{n} Titel laufen als Nächstes', { n: 0 }, '0 Titel laufen als Nächstes', '0 tracks play next'],
		['Alle {n} hinzufügen', { n: 1 }, '1 hinzufügen', 'Add 1'],
		['Alle {n} hinzufügen', { n: 12 }, 'Alle 12 hinzufügen', 'Add all 12'],
		['Alle {n} schlechteren löschen', { n: 1 }, 'Die schlechtere löschen', 'Delete the 1 worse one'],
		['Alle {n} schlechteren löschen', { n: 3 }, 'Alle 3 schlechteren löschen', 'Delete all 3 worse ones'],
		['✓ {added} neue Tracks an Queue angehängt (von {total} gefilterte).', { added: 1, total: 3, n: 1 }, '✓ 1 neuer Track an Queue angehängt (von 3 gefilterte).', '✓ 1 new track appended to the queue (of 3 filtered).'],
		['„{name}" gelöscht — {rows} Statistik-Einträge entfernt.', { name: 'a.mp3', rows: 1, n: 1 }, '„a.mp3" gelöscht — 1 Statistik-Eintrag entfernt.', '“a.mp3” deleted — 1 statistics entry removed.'],
		['Kein Eintrag {name} für {path}', { name: 'x' }, 'Kein Eintrag x für {path}', 'Kein Eintrag x für {path}'],
		['Ohne Tabelle@@ctx', undefined, 'Ohne Tabelle', 'Ohne Tabelle'],
		['valueOf', undefined, 'valueOf', 'valueOf'],
		// the shortcut editor's row of the mini-mode key
		['Mini-Mode', undefined, 'Mini-Mode', 'Mini mode'],
		// the radio's add form: English joins the compound with a space
		['Stream-URL', undefined, 'Stream-URL', 'Stream URL'],
		// the recommendation weights' reset button, named so in the hint below it
		['Standard@@weights', undefined, 'Standard', 'Default'],
		['Die Gewichte lernt Mavelin aus deinem Hörverlauf; „Standard" setzt sie zurück.', undefined, 'Die Gewichte lernt Mavelin aus deinem Hörverlauf; „Standard" setzt sie zurück.', 'Mavelin learns the weights from your listening history; “Default” resets them.'],
		// the warning of a network target whose position stopped, shown and read out
		['{name} spielt nicht weiter — die Position steht still', { name: 'Küche' }, 'Küche spielt nicht weiter — die Position steht still', 'Küche has stalled — its position is not moving'],
		['{name} antwortet nicht mehr', { name: 'Küche' }, 'Küche antwortet nicht mehr', 'Küche has stopped responding'],
		['{name} antwortet nicht mehr — die Wiedergabe hier ist angehalten', { name: 'Küche' }, 'Küche antwortet nicht mehr — die Wiedergabe hier ist angehalten', 'Küche has stopped responding — playback here is paused']
	])('%s %o', async (key, params, de, en) => {
		const i = await fresh();
		expect(i.translate(key, params)).toBe(de);
		i.lang.set('en');
		expect(i.translate(key, params)).toBe(en);
		expect(get(i._)(key, params)).toBe(en);
	});

	// A count handed as grouped picks the form by its value and is written as the text's
	// language writes it, never in both ways at once; a plain number stays as it is (a decade).
	it.each([
		['Playlist · {n} Track | Playlist · {n} Tracks', 1, 'Playlist · 1 Track', 'Playlist · 1 track'],
		['Playlist · {n} Track | Playlist · {n} Tracks', 0, 'Playlist · 0 Tracks', 'Playlist · 0 tracks'],
		['Playlist · {n} Track | Playlist · {n} Tracks', 1_000_000, 'Playlist · 1.000.000 Tracks', 'Playlist · 1,000,000 tracks'],
		['{n} ausgewählt', 12_345, '12.345 ausgewählt', '12,345 selected'],
		['{n} Track in Queue | {n} Tracks in Queue', 1_234, '1.234 Tracks in Queue', '1,234 tracks in queue'],
		['{n}× gespielt', 1_234, '1.234× gespielt', 'played 1,234×']
	])('%s with a grouped %i', async (key, n, de, en) => {
		const i = await fresh();
		expect(i.translateIn('de', key, { n: i.grouped(n) })).toBe(de);
		expect(i.translateIn('en', key, { n: i.grouped(n) })).toBe(en);
		expect(i.translateIn('de', '{n}er', { n: 1990 })).toBe('1990er');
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

	// Texts the views look up at run time: every branch of a condition handed to the translate
	// functions, and every literal stored under a property that a view translates when it shows
	// it (a view's `$_(item.hint)` makes each `hint: '…'` of that view and of the modules it
	// imports a key).
	it('has an English entry for every text the views look up at run time', () => {
		const sources = import.meta.glob('/src/lib/**/*.{svelte,ts}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const views = new Map(Object.entries(sources).filter(([file]) => !/\.(test|bench)\.ts$|\/i18n\/|\/testing\//.test(file)));
		const literal = /(['"])((?:(?!\1)[^\\\n]|\\.)*)\1/g;
		const text = (q: string, body: string) => new Function(`return ${q}${body}${q}`)() as string;
		const imported = (file: string, source: string): string[] =>
			[...source.matchAll(/\bfrom\s+['"]([^'"]+)['"]/g)].flatMap(([, from]) => {
				const base = from.startsWith('$lib/') ? `/src/lib/${from.slice(5)}` : from.startsWith('.') ? new URL(from, `file://${file}`).pathname : null;
				return base ? [base, `${base}.ts`, `${base}.svelte.ts`].filter((f) => views.has(f)) : [];
			});
		const missing = new Set<string>();
		let lookups = 0;
		for (const [file, source] of views) {
			for (const m of source.matchAll(/(?:\$_|\btranslate)\(([^(),{}]*\?[^(),{}]*:[^(),{}]*)[,)]/g))
				for (const l of m[1].matchAll(literal)) if (EN[text(l[1], l[2])] === undefined) missing.add(`${file}: ${text(l[1], l[2])}`);
			const props = new Set([...source.matchAll(/(?:\$_|\btranslate)\(\s*[A-Za-z_$][\w$]*(?:\??\.[A-Za-z_$][\w$]*)*\??\.([A-Za-z_$][\w$]*)\s*[,)]/g)].map((m) => m[1]));
			for (const other of [file, ...imported(file, source)])
				for (const prop of props)
					for (const m of views.get(other)!.matchAll(new RegExp(`\\b${prop}:\\s*(['"])((?:(?!\\1)[^\\\\\\n]|\\\\.)*)\\1`, 'g'))) {
						lookups++;
						const key = text(m[1], m[2]);
						// a symbol, a number or a setting's dotted name is no text to translate
						if (!/\p{L}{2}/u.test(key) || /^\w+(?:\.\w+)+$/.test(key)) continue;
						if (EN[key] === undefined) missing.add(`${other}: ${prop}: ${key}`);
					}
		}
		expect(lookups).toBeGreaterThan(20);
		expect([...missing]).toEqual([]);
	});

	// A counted text picks its form by the number: a count already turned into text (a
	// formatted one) goes in as another parameter, or both forms would print.
	it('hands the count to a counted text as a number', () => {
		const sources = import.meta.glob('/src/lib/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const asText: string[] = [];
		for (const [file, source] of Object.entries(sources))
			for (const m of source.matchAll(/\bn:\s*(?:format\w*\(|String\(|[\w$.?]+\.(?:toLocaleString|toFixed)\()/g)) asText.push(`${file}: ${m[0]}`);
		expect(asText).toEqual([]);
	});

	// Counts that run into the thousands in a large library or a long-running program: wherever
	// a view hands one of these texts its count, the count is written with the language's
	// digit grouping ("12.345 Tracks in Queue"), not as bare digits beside grouped ones.
	it.each([
		['{n} Track in Queue | {n} Tracks in Queue', ['n']],
		['{n} übersprungen', ['n']],
		['Handy-Verbindung hängt hinterher — {n} Event verworfen (seit Start) | Handy-Verbindung hängt hinterher — {n} Events verworfen (seit Start)', ['n']],
		['Handy-Verbindung hängt hinterher — {n} Event verworfen (seit Start). Schwaches WLAN oder App im Hintergrund? | Handy-Verbindung hängt hinterher — {n} Events verworfen (seit Start). Schwaches WLAN oder App im Hintergrund?', ['n']],
		['{n}× gespielt', ['n']],
		['{a} / {b} Treffer · {ms}ms', ['a', 'b']],
		['An Queue ({count})', ['count']],
		['Auswahl: {count}', ['count']],
		['✓ Export: {copied} neu kopiert, {total} gesamt', ['copied', 'total']],
		['{n} waren schon im Ordner', ['n']],
		['{n} verschobene wiedergefunden', ['n']],
		['✓ CSV-Import: {imported} übernommen, {skipped} übersprungen', ['imported', 'skipped']],
		['✓ {added} neue Tracks an Queue angehängt (von {total} gefilterte).', ['added', 'total', 'n']],
		['✓ {n} Track an die Queue angehängt. | ✓ {n} Tracks an die Queue angehängt.', ['n']],
		['✓ Playlist ersetzt: {n} Track geladen. | ✓ Playlist ersetzt: {n} Tracks geladen.', ['n']],
		['Fertig — {n} Duplikat gemerged. | Fertig — {n} Duplikate gemerged.', ['n']],
		['✓ {n} Bewertung als CSV exportiert. | ✓ {n} Bewertungen als CSV exportiert.', ['n']],
		['{n} verschobene Datei wiedergefunden — Bewertungen und Wiedergaben übernommen. | {n} verschobene Dateien wiedergefunden — Bewertungen und Wiedergaben übernommen.', ['n']],
		['{n} Titel neu verknüpft — Bewertungen und Wiedergaben übernommen.', ['n']],
		['{n} Track aktualisiert. | {n} Tracks aktualisiert.', ['n']],
		['Training fertig: {n} Sample, Genauigkeit {p} %. | Training fertig: {n} Samples, Genauigkeit {p} %.', ['n']],
		['{n} zur Queue', ['n']],
		['{n} als Nächstes', ['n']],
		['{n} entfernen', ['n']],
		['{n} endgültig löschen', ['n']],
		['{n} Track entfernt. | {n} Tracks entfernt.', ['n']],
		['{n} Titel laufen als Nächstes', ['n']],
		['{n} Track aus Queue entfernt. | {n} Tracks aus Queue entfernt.', ['n']],
		['{n} Audiodatei in diesem Ordner | {n} Audiodateien in diesem Ordner', ['n']],
		['{n} passende Datei ({exts}) | {n} passende Dateien ({exts})', ['n']],
		['{n} hinzufügen', ['n']],
		['KI-Infos — {n} Track | KI-Infos — {n} Tracks', ['n']],
		['{k} von {total} ausgewählt', ['k', 'total']],
		['Abgeglichen: {pulled} empfangen, {pushed} gesendet.', ['pulled', 'pushed']],
		['Weitere {n} Titel anzeigen', ['n']],
		['{n} Datei hinzugefügt. | {n} Dateien hinzugefügt.', ['n']],
		['Schreibe… {done} / {total}', ['done', 'total']],
		['Benenne um… {done} / {total}', ['done', 'total']],
		['{n} Titel als Nächstes', ['n']],
		['Wiedergabe-Queue · {n} Track | Wiedergabe-Queue · {n} Tracks', ['n']],
		['{n} Änderung rückgängig gemacht. | {n} Änderungen rückgängig gemacht.', ['n']]
	])('groups the counts handed to %s', (key, names) => {
		const sources = import.meta.glob('/src/lib/**/*.{svelte,ts}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const quoted = (q: string) => q + key.replace(/[\\']/g, '\\$&').replace(/\n/g, '\\n') + q;
		const bare: string[] = [];
		let calls = 0;
		for (const [file, source] of Object.entries(sources)) {
			if (/\.(test|bench)\.ts$|\/i18n\/|\/testing\//.test(file)) continue;
			for (const q of ["'", '"']) {
				for (let at = source.indexOf(quoted(q)); at >= 0; at = source.indexOf(quoted(q), at + 1)) {
					// the parameters: the object after the key, up to its closing brace
					const rest = source.slice(at + quoted(q).length);
					const open = rest.search(/\S/);
					if (rest[open] !== ',') continue;
					let depth = 0, end = -1;
					for (let k = rest.indexOf('{'); k < rest.length; k++) {
						if (rest[k] === '{') depth++;
						else if (rest[k] === '}' && --depth === 0) { end = k; break; }
					}
					const params = rest.slice(rest.indexOf('{') + 1, end);
					calls++;
					for (const name of names) {
						const value = new RegExp(`(?:^|[,{\\s])${name}(?::\\s*([^,]+(?:\\([^()]*(?:\\([^()]*\\)[^()]*)*\\))?[^,]*))?(?=,|$)`).exec(params.trim());
						if (!value || !/^(?:grouped|countText|formatCount)\(/.test((value[1] ?? name).trim())) bare.push(`${file}: ${name}: ${value?.[1] ?? name}`);
					}
				}
			}
		}
		expect(calls).toBeGreaterThan(0);
		expect(bare).toEqual([]);
	});

	// Plays in the lists (the database, the playlist's column, the smart playlist's preview)
	// and the playing track's own (the player, the track information) are counts too:
	// "1.234×", not "1234×".
	it('writes the plays of a list row and of the playing track grouped', () => {
		const sources = import.meta.glob('/src/lib/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const bare: string[] = [];
		for (const [file, source] of Object.entries(sources))
			for (const m of source.matchAll(/(?<!=)\{[\w$.?]*\b(?:play_count|skip_count|total_plays|playCount)\b[^{}]*\}/g))
				if (!/countText|formatCount|grouped|playsText|barPercent|\.map\(|scaleOf|[<>=]=?\s*\d/.test(m[0])) bare.push(`${file}: ${m[0]}`);
		expect(bare).toEqual([]);
	});

	// Every German-looking literal of the views, wherever it goes (a helper's argument, a tab's
	// label, a branch of a condition, the markup's own text), has an English entry or is one of
	// the few that never reach the page; so a text that skips the table is listed by name.
	it('lets no German literal reach the page without an English entry', () => {
		const sources = import.meta.glob('/src/**/*.{svelte,ts}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const german = /[äöüÄÖÜß]|\bz\.\s?B\.|\b(mein|meine|und|nicht|oder|der|die|das|ein|eine|kein|keine|mit|für|von|zum|zur|Titel|Ordner|Datei|Dateien|Empfehlungen|Wiedergabe|Sender|Einstellungen|abspielen|hinzufügen|entfernen|nehmen|gefunden|Abwählen|Auswählen|Std|Min|Sek|sek|importiert|exportiert|entfernt|gespeichert|geladen|gelöscht|ausgewählt|hinzugefügt|öffnen)\b/;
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
		// Only `n` picks the form: a second count before a counted word, in a text whose forms
		// follow `n`, keeps its word plural ("3 stations · 1 favourites").
		const secondCount = new RegExp(germanPlural.source.replace('\\{(?:n|count)\\}', '\\{(?!n\\}|count\\})\\w+\\}').replace('(?:Tracks|', '(?:Titeln|Einträgen|Tracks|'));
		// texts a view shows for several only, the one for one being a key of its own
		const forSeveral = new Set(['{n} Tag auf {m} Titeln gesetzt. | {n} Tags auf {m} Titeln gesetzt.', '{n} Tag auf {m} Titeln anwenden | {n} Tags auf {m} Titeln anwenden']);
		expect(Object.keys(EN).filter((de) => de.includes(' | ') && secondCount.test(de) && !forSeveral.has(de))).toEqual([]);
	});

	// "{shown} of {n} tracks": the noun counts the number after "of", so that number picks the
	// form ("1 of 1 track", "1 of 3 tracks"), never the one before it.
	it.each([
		['{shown} von {n} Titel | {shown} von {n} Titeln', 1, 1, '1 von 1 Titel', '1 of 1 track'],
		['{shown} von {n} Titel | {shown} von {n} Titeln', 1, 3, '1 von 3 Titeln', '1 of 3 tracks'],
		['{shown} von {n} Titel | {shown} von {n} Titeln', 1_234, 12_345, '1.234 von 12.345 Titeln', '1,234 of 12,345 tracks'],
		['{shown} von {n} Eintrag | {shown} von {n} Einträgen', 1, 1, '1 von 1 Eintrag', '1 of 1 entry'],
		['{shown} von {n} Eintrag | {shown} von {n} Einträgen', 0, 2, '0 von 2 Einträgen', '0 of 2 entries']
	])('%s for %i of %i', async (key, shown, total, de, en) => {
		const i = await fresh();
		const params = { shown: i.grouped(shown), n: i.grouped(total) };
		expect([i.translateIn('de', key, params), i.translateIn('en', key, params)]).toEqual([de, en]);
	});

	it('lets the number a noun counts pick its form in a text of "{k} von {n}"', async () => {
		const i = await fresh();
		const wrong = Object.keys(EN).filter((key) => {
			const m = /\{\w+\} von \{(\w+)\} \p{Lu}/u.exec(key);
			if (!m) return false;
			const forms = (n: number) => (['de', 'en'] as const).map((l) => i.translateIn(l, key, { [m[1]]: n, n }));
			return m[1] !== 'n' || forms(1).some((text, k) => text === forms(2)[k].replace('2', '1'));
		});
		expect(wrong).toEqual([]);
	});

	// A German key written for several keeps its text for every count but one: the singular
	// form is added beside it, and the English table still knows the key.
	it('keeps the German key as the form of every count but one', () => {
		const wrong = Object.entries(DE).filter(([key, forms]) => {
			const [one, other] = forms.split(' | ');
			return other !== key || one === key || EN[key] === undefined;
		});
		expect(wrong).toEqual([]);
	});

	// The German sources close „ with a straight quote; an English text copied from one would
	// open with “ and close with " — and the German opening mark has no place in English.
	it('closes each English quotation mark it opens', () => {
		const texts = [...Object.values(EN), ...BACKEND_PATTERNS.map((p) => p.replacement)];
		const unbalanced = texts.filter((en) => /„/.test(en) || (en.match(/“/g) ?? []).length !== (en.match(/”/g) ?? []).length);
		expect(unbalanced).toEqual([]);
		// and quotes as the others do, not with the straight marks of a German source
		expect(texts.filter((en) => en.includes('"'))).toEqual([]);
	});

	// A text that names a button or a menu entry of the interface in quotes names it as the
	// English interface reads it, or the user looks for a label that is not there.
	it('quotes a label of the interface as the English interface reads it', () => {
		const bare = (s: string) => s.replace(/…$/, '').trim();
		const keys = Object.keys(EN);
		const wrong: string[] = [];
		let labels = 0;
		for (const [de, en] of Object.entries(EN)) {
			const named = [...de.matchAll(/„([^"“]+)["“]/g)].map((m) => m[1]);
			const quoted = [...en.matchAll(/“([^”]+)”|"([^"]+)"/g)].map((q) => bare(q[1] ?? q[2]));
			// an English sentence that words it otherwise quotes other things, or fewer
			if (named.length !== quoted.length) continue;
			named.forEach((label, i) => {
				const forms = keys.filter((k) => k === label || k === `${label}…` || k.startsWith(`${label}@@`)).map((k) => bare(EN[k]));
				if (forms.length === 0 || forms.some((f) => f.includes(' | ') || f.includes('{'))) return;
				labels++;
				if (!forms.includes(quoted[i])) wrong.push(`${en} — “${quoted[i]}” reads ${forms.map((f) => `“${f}”`).join(' or ')}`);
			});
		}
		expect(labels).toBeGreaterThan(20);
		expect(wrong).toEqual([]);
	});

	// German sets a space before the percent sign, English none: "25% left", not "25 % left".
	it('writes English percentages without a space', () => {
		expect(Object.values(EN).filter((en) => /[\d}] %/.test(en))).toEqual([]);
	});

	// A percentage a view writes itself ("{x} %") keeps the German space in English too; the
	// table's "{n} %" writes it the language's way.
	it('writes a percentage beside a number only through the table', () => {
		const sources = import.meta.glob('/src/lib/**/*.{svelte,ts}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const own: string[] = [];
		for (const [file, raw] of Object.entries(sources)) {
			if (/\.(test|bench)\.ts$|\/i18n\/|\/testing\//.test(file)) continue;
			const code = raw.replace(/\/\*[\s\S]*?\*\//g, '').replace(/<!--[\s\S]*?-->/g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1')
				// a key handed to the table is the table's
				.replace(/(['"])(?:(?!\1)[^\\\n]|\\.)*\1/g, "''");
			for (const line of code.split('\n')) if (/\}\s+%/.test(line)) own.push(`${file}: ${line.trim()}`);
		}
		expect(own).toEqual([]);
		expect(EN['{n} %']).toBe('{n}%');
	});

	// A failure's text handed into an interface text is the back end's, written in German:
	// it goes through the back-end table, or the English sentence around it ends in German.
	it('hands a failure into an interface text through the back-end table', () => {
		const sources = import.meta.glob('/src/lib/**/*.{svelte,ts}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		// the smart playlist editor's rule parser, whose message is the browser's own
		const ownMessages = new Set(['/src/lib/playlist/smartPlaylistEditor.svelte.ts']);
		const raw: string[] = [];
		for (const [file, source] of Object.entries(sources)) {
			if (/\.(test|bench)\.ts$|\/i18n\/|\/testing\//.test(file) || ownMessages.has(file)) continue;
			for (const line of source.split('\n'))
				if (/(?:\$_|\btranslate(?:In)?)\(/.test(line) && /\b\w+:\s*(?:errorText\(|String\(e\)|e\.message\b|e instanceof Error \? e\.message)/.test(line)) raw.push(`${file}: ${line.trim()}`);
		}
		expect(raw).toEqual([]);
	});

	// A key two areas share is one text of the interface: the later module's English stood
	// everywhere, and a dialog titled "Grant folder access" by one read "Grant folder".
	it('gives a key that two modules hold the same English in both', () => {
		const first = new Map<string, string>();
		const differing: string[] = [];
		for (const m of EN_MODULES)
			for (const [key, en] of Object.entries(m)) {
				const before = first.get(key);
				if (before === undefined) first.set(key, en);
				else if (before !== en) differing.push(`${key}: ${before} / ${en}`);
			}
		expect(differing).toEqual([]);
	});

	it('the table is merged from its modules, later ones standing', () => {
		expect(Object.keys(EN).length).toBe(new Set(EN_MODULES.flatMap((m) => Object.keys(m))).size);
		for (const m of EN_MODULES) for (const k of Object.keys(m)) expect(EN[k]).toBeDefined();
	});
});

describe('back-end texts', () => {
	it('has the full pattern table', () => expect(BACKEND_PATTERNS).toHaveLength(214));

	it.each([
		['Einträge mit einer Zeit mehr als einen Tag voraus warten: 602 — bitte Datum und Uhrzeit von Büro-PC und diesem Gerät prüfen', 'Entries dated more than a day ahead are waiting: 602 — please check the date and time of Büro-PC and this device'],
		['🇩🇪 Deutschland ist nicht erreichbar', '🇩🇪 Germany is not reachable'],
		['Audio kann nicht dekodiert werden: FFmpeg not available (libavcodec.so.59: cannot open shared object file: No such file or directory)', 'Audio cannot be decoded: FFmpeg not available (libavcodec.so.59: cannot open shared object file: No such file or directory)'],
		['Zu viele Wiedergaben von diesem Gerät: höchstens 5000 je Seite und 10000 je Tag für Titel, die hier bekannt sind', 'Too many plays from this device: at most 5000 per page and 10000 per day for tracks known here'],
		['Für die Aufgabe ließ sich kein Thread starten: Resource temporarily unavailable', 'No thread could be started for the task: Resource temporarily unavailable'],
		['Das Zertifikat von https://10.77.0.1:4535 ist nicht vertrauenswürdig', 'The certificate of https://10.77.0.1:4535 is not trusted'],
		['http://10.77.0.1:8096 antwortet nicht rechtzeitig', 'http://10.77.0.1:8096 did not answer in time'],
		['Keine verschlüsselte Verbindung zu https://10.77.0.1:4533 (läuft der Server nur mit http://?)', 'No encrypted connection to https://10.77.0.1:4533 (does the server run on http:// only?)'],
		['Play: 10.79.0.2:49494 ist nicht erreichbar', 'Play: 10.79.0.2:49494 is not reachable'],
		['SetAVTransportURI: Verbindung zu 10.79.0.2:49494 abgebrochen', 'SetAVTransportURI: Connection to 10.79.0.2:49494 broken off'],
		[
			'SetAVTransportURI -> HTTP 500 Internal Server Error: UPnP-Fehler 714 (Illegal MIME-type)',
			'SetAVTransportURI -> HTTP 500 Internal Server Error: UPnP error 714 (Illegal MIME-type)'
		],
		['Küche hat den Media-Player nicht gestartet (NOT_ALLOWED)', 'Küche did not start the media player (NOT_ALLOWED)'],
		['Küche hat die Wiedergabe beendet, bevor sie begann', 'Küche ended playback before it began'],
		[
			'AirPlay /play -> HTTP 470 <unknown status code> — Wohnzimmer verlangt einen Code oder ein Passwort; in seinen AirPlay-Einstellungen den Zugriff ohne Code erlauben',
			'AirPlay /play -> HTTP 470 <unknown status code> — Wohnzimmer asks for a code or a password; allow access without a code in its AirPlay settings'
		],
		['Falscher Code (1 Versuche übrig)', 'Wrong code (1 attempt left)'],
		['HTTP 403: Falscher Code (3 Versuche übrig)', 'HTTP 403: Wrong code (3 attempts left)'],
		['HTTP 500: Befehl: Server nicht bereit', 'HTTP 500: Command: Server not ready'],
		['Server nicht bereit', 'Server not ready'],
		['Name muss 1–40 Zeichen haben.', 'The name must have 1–40 characters.'],
		['Keine Ergebnisse gefunden', 'No results found'],
		['Zielordner ist nicht beschreibbar: Read-only file system (os error 30)', 'The target folder cannot be written to: Read-only file system (os error 30)'],
		[
			'Der Datenordner ist über MAVELIN_DATA_DIR festgelegt (/srv/zweite); ein neuer Ordner würde beim Neustart nicht verwendet.',
			'The data folder is set by MAVELIN_DATA_DIR (/srv/zweite); a new folder would not be used after the restart.'
		],
		[
			'Der Datenbank-Import wurde nicht angewendet (/d/stats.db.import-pending is not a usable statistics database: damaged: page 3 (of 9)). Er bleibt vorgemerkt und wird beim nächsten Start erneut versucht.',
			'The database import was not applied (/d/stats.db.import-pending is not a usable statistics database: damaged: page 3 (of 9)). It stays pending and is tried again at the next start.'
		],
		[
			'Die Statistik aus der Android-Sicherung wurde nicht wiederhergestellt (gunzip: No space left on device).',
			'The statistics from the Android backup were not restored (gunzip: No space left on device).'
		],
		[
			'Die Einstellungen aus der Android-Sicherung wurden nicht wiederhergestellt (damaged: Tree 2 page 2 cell 0: invalid page number 77).',
			'The settings from the Android backup were not restored (damaged: Tree 2 page 2 cell 0: invalid page number 77).'
		],
		[
			'Der gewählte Datenordner /media/usb/Mavelin ist nicht erreichbar; verwendet wird /home/a/.config/mavelin-v9.',
			'The chosen data folder /media/usb/Mavelin cannot be reached; /home/a/.config/mavelin-v9 is used instead.'
		],
		// The tempo word of a tag suggestion's reason: "mittel" alone has two English words.
		['100 BPM (mittel)', '100 BPM (medium)'],
		['140 BPM (schnell)', '140 BPM (fast)'],
		['Discogs antwortete HTTP 503 Service Unavailable', 'Discogs answered HTTP 503 Service Unavailable'],
		['Subsonic (HTTP 200): Wrong username or password (abgelehnte Anmeldungen: Token, Passwort)', 'Subsonic (HTTP 200): Wrong username or password (sign-ins refused: token, password)'],
		[
			'Scan: Kein Zugriff auf /media/sd — Ordner unter Einstellungen → Bibliothek → Speicherzugriff freigeben. (2)',
			'Scan: No access to /media/sd — grant access to the folder under Settings → Library → Storage access. (2)'
		],
		['12 von 40 Titeln von Björk haben diesen Tag', '12 of 40 tracks by Björk carry this tag'],
		// A count of one takes the singular where the German sentence keeps the plural.
		['1 von 2 Titeln von Björk hat diesen Tag', '1 of 2 tracks by Björk carries this tag'],
		['1 von 1 Titel von Björk hat diesen Tag', '1 of 1 track by Björk carries this tag'],
		['11 von 21 Titeln von Björk haben diesen Tag', '11 of 21 tracks by Björk carry this tag'],
		['Nichts zu tun: 7 bereits analysiert, 1 Datei nicht gefunden.', 'Nothing to do: 7 already analysed, 1 file not found.'],
		['Nichts zu tun: 1 bereits analysiert, 11 Dateien nicht gefunden.', 'Nothing to do: 1 already analysed, 11 files not found.'],
		['Zu wenig Daten zum Trainieren (1 Samples, brauche mindestens 10)', 'Too little data to train (1 sample, at least 10 needed)'],
		['Zu wenig Daten zum Trainieren (0 Samples, brauche mindestens 10)', 'Too little data to train (0 samples, at least 10 needed)'],
		['1 Track in der lokalen Bibliothek', '1 track in the local library'],
		['12 Tracks in der lokalen Bibliothek', '12 tracks in the local library'],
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
		[
			'Failed to scan folder: Ordner kann nicht gelesen werden: Permission denied (os error 13)',
			'Failed to scan folder: Folder cannot be read: Permission denied (os error 13)'
		],
		['Datei nicht gefunden: /m/Jahr 2000/01.flac', 'File not found: /m/Jahr 2000/01.flac'],
		['Lesen mitten im Titel abgebrochen: Gerät antwortet nicht', 'Reading stopped mid-track: Device not responding'],
		['Passt zur aktuellen Uhrzeit', 'Fits the time of day'],
		// What a start set aside, with the sentence after it translated too.
		[
			'Die importierte stats.db ließ sich nicht öffnen (file is not a database) und liegt jetzt unter /d/stats.db.unusable-1. Die vorherige Datenbank ist zurück.',
			'The imported stats.db could not be opened (file is not a database) and is now at /d/stats.db.unusable-1. The previous database is back.'
		],
		[
			'settings.db ist beschädigt (database disk image is malformed) und liegt jetzt unter /d/settings.db.damaged-1; begonnen wird mit einer neuen settings.db.',
			'settings.db is damaged (database disk image is malformed) and is now at /d/settings.db.damaged-1; starting with a new settings.db.'
		],
		[
			'stats.db ist beschädigt (file is not a database) und liegt jetzt unter /d/stats.db.damaged-1; an ihre Stelle tritt stats.db aus der Android-Sicherung.',
			'stats.db is damaged (file is not a database) and is now at /d/stats.db.damaged-1; stats.db from the Android backup takes its place.'
		],
		// A store the start leaves alone, named by its kind.
		['/d/stats.db ist keine Statistik dieses Programms und bleibt unverändert', '/d/stats.db is not a statistics store of this program and stays unchanged'],
		['/d/stats.db ist keine Datei und bleibt unverändert', '/d/stats.db is not a file and stays unchanged'],
		['/d/library.db verweist auf /m/x.db, das es nicht gibt, und bleibt unverändert', '/d/library.db points to /m/x.db, which does not exist, and stays unchanged'],
		['Etwas völlig Unbekanntes', 'Etwas völlig Unbekanntes'],
		// Names that happen to be members of every plain object are still only names.
		['Ordner „constructor“', 'Folder “constructor”'],
		['12 von 40 Titeln von __proto__ haben diesen Tag', '12 of 40 tracks by __proto__ carry this tag'],
		['toString ist nicht erreichbar', 'toString is not reachable'],
		// The page's own failures to reach the program, shown as the back end's are.
		['Programm nicht erreichbar: Failed to fetch', 'Failed to reach the back end: Failed to fetch'],
		['Programm lehnt get_setting ab: HTTP 401', 'Back end refused get_setting: HTTP 401'],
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

	// The radio view's genre and country lists are labels the back end sends; the view shows
	// them through the back-end table. Names that are English already stay as they are.
	it('shows the radio lists of the back end in English', async () => {
		const source: string = backendSource('radio/radio_filter_commands.cpp');
		const labels = [...source.matchAll(/\{"[^"]*", "((?:[^"\\]|\\.)*)"\}/g)].map((m) => JSON.parse(`"${m[1].replace(/\\U([0-9a-fA-F]{8})/g, (_w: string, h: string) => String.fromCodePoint(parseInt(h, 16)))}"`) as string);
		const i = await fresh();
		i.lang.set('en');
		const stays = new Set(['USA', 'UK', 'Japan']);
		const german = labels.filter((l) => /[^\x00-\x7f]\s|Alle|Klassik|Nachrichten/.test(l) && !stays.has(l.replace(/^\S+ /, '')));
		expect(german.length).toBeGreaterThan(15);
		expect(german.filter((l) => i.translateBackend(l) === l)).toEqual([]);
		expect(i.translateBackend('Alle Genres')).toBe('All genres');
		expect(i.translateBackend('\u{1F1E9}\u{1F1EA} Deutschland')).toBe('\u{1F1E9}\u{1F1EA} Germany');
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

	it('a language chosen while a slow settings read is under way stands over what it brings, and is saved', async () => {
		let answer!: () => void;
		const i = await fresh((b) => {
			// The read answers what was stored when it was asked, however late.
			b.on('get_setting', (a) => (a.key === 'appearance.v8.language' ? new Promise((r) => (answer = () => r('de'))) : null));
		});
		await settle();
		i.lang.set('en');
		answer();
		await settle();
		expect([get(i.lang), bridge.root.lang, bridge.storage.get('v8_language')]).toEqual(['en', 'en', 'en']);
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.language', value: 'en' }]);
	});

	it('takes over the language another window chose, without saving it again', async () => {
		const heard: ((e: { key: string | null }) => void)[] = [];
		const i = await fresh(() => {
			vi.stubGlobal('addEventListener', (type: string, fn: (e: { key: string | null }) => void) => type === 'storage' && heard.push(fn));
			vi.stubGlobal('removeEventListener', () => {});
		});
		await settle();
		bridge.storage.set('v8_language', 'en');
		for (const fn of heard) fn({ key: 'v8_language' });
		expect(get(i.lang)).toBe('en');
		expect(bridge.root.lang).toBe('en');
		expect(bridge.callsOf('save_setting')).toEqual([]);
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

describe('a language whose save the program refuses', () => {
	it('goes back to the stored one, in local storage too, and says why in it', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const i = await fresh((b) => b.on('get_setting', (a) => (a.key === 'appearance.v8.language' ? 'de' : null)));
		await settle();
		bridge.on('save_setting', () => {
			throw 'Failed to save setting: database or disk is full';
		});
		i.lang.set('en');
		await vi.waitFor(() => expect(get(i.lang)).toBe('de'));
		expect(bridge.root.lang).toBe('de');
		expect(bridge.storage.get('v8_language')).toBe('de');
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.language', value: 'en' }]);
		const { toasts } = await import('../toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full']);
		vi.restoreAllMocks();
	});
});
