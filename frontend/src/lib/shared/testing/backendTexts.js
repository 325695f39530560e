// The German texts of the back end's C++ sources, read as text: what the program may send to
// the interface for it to show. Used by the check that each has an English form.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const BACKEND_SOURCES = fileURLToPath(new URL('../../../../../backend/src', import.meta.url));
// Texts that never reach this interface: the German report page's own sentences and labels,
// and the instructions written to the language model (by their start; the per-track errors
// beside them in the assistant's sources are shown).
// The articles a Subsonic client leaves out when it sorts artists go to that client only.
// GTK's own question about replacing a file is looked up in GTK's catalogue by its English
// words and shown by the desktop layer in a native window, in the desktop's language.
const NOT_SHOWN_TEXTS = new Set([
	'Antworte nur mit dem Wort OK.',
	'The El La Los Las Le Les Der Die Das',
	'A file named “%s” already exists.  Do you want to replace it?',
	'The file already exists in “%s”.  Replacing it will overwrite its contents.'
]);
const TO_THE_MODEL = ['Du bist ein präziser Musik-Metadaten-Experte. ', 'Gewünschte Felder: '];
const NOT_SHOWN = new Set(['report/narrative.cpp', 'report/persona.cpp', 'report/rankings.cpp', 'report/report_data.hpp']);
// A text counts as German by its letters or by a word that English texts do not use; a word
// at the start of a sentence is capitalised, so either case of its first letter counts.
const GERMAN_WORDS = ['nicht', 'nichts', 'kein', 'keine', 'keinen', 'ist', 'sind', 'wird', 'werden', 'wurde', 'wurden', 'muss', 'haben', 'sein', 'braucht', 'fehlt', 'bleibt', 'antwortete', 'erwartet', 'erfolgreich', 'kaputt', 'defekt', 'vergiftet', 'unlesbar', 'alle',
	'bitte', 'ungültige?r?s?', 'unbekannte?r?s?', 'fehlgeschlagen', 'abgebrochen', 'abgelehnte?n?', 'gefunden', 'verbunden', 'gestartet', 'gespeichert', 'konnte', 'kann',
	'zur', 'zum', 'zu', 'für', 'mit', 'und', 'oder', 'auf', 'aus', 'bei', 'beim', 'nach', 'vom', 'im', 'als', 'auch', 'nur', 'schon', 'noch', 'bereits',
	'der', 'den', 'dem', 'das', 'eine?r?', 'eigene?r?', 'deine?r?', 'du', 'leere?r?s?', 'läuft',
	'Datei', 'Ordner', 'Gerät', 'Titel', 'Fehler', 'Zeichen', 'Verbindung', 'Anmeldung', 'Antwort', 'Ergebnisse', 'Sprache', 'Stimmung', 'Passt', 'Mehrere'];
const GERMAN = new RegExp(`[äöüßÄÖÜ„“]|\\b(?:${GERMAN_WORDS.map((w) => `[${w[0].toUpperCase()}${w[0].toLowerCase()}]${w.slice(1)}`).join('|')})\\b`);

function sourceFiles(dir, out = []) {
	for (const name of readdirSync(dir)) {
		const path = join(dir, name);
		if (statSync(path).isDirectory()) sourceFiles(path, out);
		else if (/\.(?:cpp|hpp)$/.test(name)) out.push(path);
	}
	return out;
}

const unescape = (body) =>
	body.replace(/\\(?:u([0-9a-fA-F]{4})|U([0-9a-fA-F]{8})|(.))/g, (_w, u4, u8, c) =>
		u4 || u8 ? String.fromCodePoint(parseInt(u4 || u8, 16)) : c === 'n' ? '\n' : c === 't' ? '\t' : c
	);

/**
 * The texts of a C++ source's string literals, comments and raw strings left out. Adjacent
 * literals are one text; literals joined with `+` to other values in one statement are one
 * text with a hole ("{}") for each value, and a hole at either end where a value is joined.
 */
function cppTexts(source) {
	const out = [];
	let joining = false; // right after a literal, nothing but blanks since
	let open = false; // the last text is followed by `+` and its statement goes on
	let plusBefore = false; // a `+` stands before the next literal, past blanks and brackets
	for (let at = 0; at < source.length; ) {
		const c = source[at];
		if (source.startsWith('//', at)) at = source.indexOf('\n', at) < 0 ? source.length : source.indexOf('\n', at);
		else if (source.startsWith('/*', at)) at = source.indexOf('*/', at + 2) + 2;
		else if (c === 'R' && source[at + 1] === '"' && !/\w/.test(source[at - 1] ?? '')) {
			const paren = source.indexOf('(', at);
			const close = `)${source.slice(at + 2, paren)}"`;
			at = source.indexOf(close, paren) + close.length;
			joining = open = plusBefore = false;
		} else if (c === "'") {
			const m = /^'(?:[^'\\]|\\.)*'/.exec(source.slice(at, at + 12));
			at += m ? m[0].length : 1;
			joining = false;
		} else if (c === '"') {
			const m = /^"((?:[^"\\\n]|\\.)*)"/.exec(source.slice(at));
			const text = unescape(m[1]);
			if (joining) out[out.length - 1] += text;
			else if (open && plusBefore) out[out.length - 1] = out[out.length - 1].replace(/\{\}$/, '') + '{}' + text;
			else out.push((plusBefore ? '{}' : '') + text);
			at += m[0].length;
			joining = true;
			open = plusBefore = false;
			const after = /^[\s)]*\+/.exec(source.slice(at));
			if (after) {
				out[out.length - 1] += '{}';
				open = true;
			}
		} else {
			if (!/\s/.test(c)) joining = false;
			if (c === ';' || c === '{' || c === '}') open = false;
			if (c === '+') plusBefore = true;
			else if (!/[\s(]/.test(c)) plusBefore = false;
			at++;
		}
	}
	return out;
}

/** Every German text of the back end's sources, as [file, text], the file relative to its source folder. */
export function backendTexts() {
	const out = [];
	for (const path of sourceFiles(BACKEND_SOURCES)) {
		const file = relative(BACKEND_SOURCES, path);
		if (NOT_SHOWN.has(file)) continue;
		for (const text of cppTexts(readFileSync(path, 'utf8')))
			if (GERMAN.test(text) && !NOT_SHOWN_TEXTS.has(text) && !TO_THE_MODEL.some((start) => text.startsWith(start))) out.push([file, text]);
	}
	return out;
}

/** One back-end source as text, by its path below backend/src. */
export function backendSource(path) {
	return readFileSync(join(BACKEND_SOURCES, path), 'utf8');
}
