// The back end writes its user-facing texts in German. This ordered table turns them into
// English; the first entry that matches wins, and what a pattern captured is translated
// again (see translateBackend), so a known phrase inside a status text is translated too.

export interface BackendPattern {
	re: RegExp;
	/** "$" plus one digit names a captured group. */
	replacement: string;
}

const SPECIAL = /[.*+?^${}()|[\]\\]/g;
const escapeRe = (s: string) => s.replace(SPECIAL, '\\$&');

/** The body of a template: each "{}" a lazy group of one line, a final "{}" greedy over everything. */
function templateBody(template: string): string {
	const pieces = template.split('{}');
	let out = escapeRe(pieces[0]);
	for (let i = 1; i < pieces.length; i++) {
		const last = i === pieces.length - 1 && pieces[i] === '';
		out += (last ? '([\\s\\S]*)' : '(.+?)') + escapeRe(pieces[i]);
	}
	return out;
}

const holes = (template: string) => template.split('{}').length - 1;

/** The template is the whole text; its parts are $1, $2 ... */
function whole(template: string, english: string): BackendPattern {
	return { re: new RegExp(`^${templateBody(template)}$`), replacement: english };
}

/** As `whole`, behind an optional "HTTP <n>: " that is kept; the parts start at $2. */
function prefixed(template: string, english: string): BackendPattern {
	return { re: new RegExp(`^(HTTP \\d+: )?${templateBody(template)}$`), replacement: `$1${english}` };
}

/** The template anywhere in the text; what stands around it is kept; the parts start at $2. */
function inside(template: string, english: string): BackendPattern {
	const after = holes(template) + 2;
	return {
		re: new RegExp(`^([\\s\\S]*?)${templateBody(template)}([\\s\\S]*)$`),
		replacement: `$1${english}$${after}`
	};
}

const COUNTRIES: [string, string][] = [
	['Weltweit', 'Worldwide'],
	['Deutschland', 'Germany'],
	['Frankreich', 'France'],
	['Italien', 'Italy'],
	['Spanien', 'Spain'],
	['Niederlande', 'Netherlands'],
	['Schweden', 'Sweden'],
	['Norwegen', 'Norway'],
	['Dänemark', 'Denmark'],
	['Kanada', 'Canada'],
	['Australien', 'Australia'],
	['Brasilien', 'Brazil'],
	['Mexiko', 'Mexico'],
	['Indien', 'India'],
	['Schweiz', 'Switzerland'],
	['Österreich', 'Austria'],
	['Russland', 'Russia']
];

const MIXES: [string, string][] = [
	['Morgen-Mix', 'Morning mix'],
	['Fokus-Mix', 'Focus mix'],
	['Workout-Mix', 'Workout mix'],
	['Chill-Mix', 'Chill mix'],
	['Discovery-Mix', 'Discovery mix'],
	['Replay-Mix', 'Replay mix'],
	['Nostalgie-Mix', 'Nostalgia mix']
];

// The flag before a country name is its first word and stays.
const countries = COUNTRIES.map(([de, en]) => ({ re: new RegExp(`^(\\S+) ${escapeRe(de)}$`), replacement: `$1 ${en}` }));
// A mix keeps its " · DJ-Flow" mark.
const mixes = MIXES.map(([de, en]) => ({ re: new RegExp(`^${escapeRe(de)}( · DJ-Flow)?$`), replacement: `${en}$1` }));

export const BACKEND_PATTERNS: readonly BackendPattern[] = [
	{ re: /^(.+) ist nicht erreichbar$/, replacement: '$1 is not reachable' },
	{ re: /^(.+) antwortet nicht rechtzeitig$/, replacement: '$1 did not answer in time' },
	{ re: /^Das Zertifikat von (.+) ist nicht vertrauenswürdig$/, replacement: 'The certificate of $1 is not trusted' },
	{ re: /^Keine verschlüsselte Verbindung zu (.+) \(läuft der Server nur mit http:\/\/\?\)$/, replacement: 'No encrypted connection to $1 (does the server run on http:// only?)' },
	{ re: /^(.+): Verbindung zu (.+) abgebrochen$/, replacement: '$1: Connection to $2 broken off' },
	inside('UPnP-Fehler ', 'UPnP error '),
	prefixed('Server nicht bereit', 'Server not ready'),
	prefixed('Verbindungen sind auf diesem Gerät ausgeschaltet', 'Connections are switched off on this device'),
	prefixed('unbekanntes Gerät — bitte neu koppeln', 'unknown device — please pair again'),
	prefixed('Bibliothek nicht verfügbar', 'Library not available'),
	prefixed(
		'Schlüsselbund des Systems nicht verfügbar — Zugangsdaten werden nicht unverschlüsselt gespeichert.',
		'System keychain not available — credentials are not stored unencrypted.'
	),
	prefixed('nicht in der Bibliothek', 'not in the library'),
	prefixed('Keiner der Titel ist in der Bibliothek', 'None of the tracks is in the library'),
	prefixed('Kopplung ist auf dem anderen Gerät nicht geöffnet', 'Pairing is not open on the other device'),
	prefixed('Code abgelaufen — bitte neu anzeigen lassen', 'Code expired — please show a new one'),
	prefixed('Falscher Code (1 Versuche übrig)', 'Wrong code (1 attempt left)'),
	prefixed('Falscher Code ({} Versuche übrig)', 'Wrong code ($2 attempts left)'),
	prefixed('Falscher Code — Kopplung beendet, bitte neu starten', 'Wrong code — pairing ended, please start again'),
	prefixed('ungültige Geräte-ID', 'invalid device ID'),
	prefixed('Eine Änderung ist zu groß für die Gegenstelle', 'A change is too large for the other device'),
	prefixed('Token zu kurz', 'Token too short'),
	prefixed('ungültige Position in der Liste', 'invalid position in the list'),
	prefixed('ungültige Position', 'invalid position'),
	prefixed('ungültige Lautstärke', 'invalid volume'),
	prefixed('ungültiger Wiederholmodus', 'invalid repeat mode'),
	prefixed('ungültige Bewertung', 'invalid rating'),
	prefixed('keine oder zu viele Titel', 'no tracks or too many tracks'),
	prefixed('ungültiger Modus', 'invalid mode'),
	prefixed('Befehl: {}', 'Command: $2'),
	whole('{} nimmt keine Verbindungen an', '$1 does not accept connections'),
	whole('PowerShell konnte nicht gestartet werden: {}', 'PowerShell could not be started: $1'),
	whole('Firewall-Abfrage unlesbar: {}', 'Firewall query unreadable: $1'),
	inside('Übertragung abgebrochen: ', 'Transfer aborted: '),
	inside('Ordner nicht gefunden: ', 'Folder not found: '),
	inside('Gerät antwortet nicht', 'Device not responding'),
	inside('Zertifikat passt nicht zum gekoppelten Gerät', 'Certificate does not match the paired device'),
	inside(
		'Kein Zugriff auf {} — Ordner unter Einstellungen → Bibliothek → Speicherzugriff freigeben.',
		'No access to $2 — grant access to the folder under Settings → Library → Storage access.'
	),
	whole('Freigabe fehlgeschlagen: {}', 'Granting access failed: $1'),
	whole('SD-Karte ({})', 'SD card ($1)'),
	inside('Ordner kann nicht gelesen werden: ', 'Folder cannot be read: '),
	whole('Pfad nicht gefunden: {}', 'Path not found: $1'),
	whole('Der gewählte Pfad liegt in einem geschützten Ordner: {}', 'The chosen path lies in a protected folder: $1'),
	whole('Datei nicht gefunden: {}', 'File not found: $1'),
	whole('Lesen mitten im Titel abgebrochen: {}', 'Reading stopped mid-track: $1'),
	whole('Anmeldung bei {} abgelehnt — unter Einstellungen › Quellen neu anmelden', 'Sign-in to $1 refused — sign in again under Settings › Sources'),
	whole('Datei existiert bereits: {}', 'File already exists: $1'),
	whole(
		'Der Name gehört noch zu Bewertungen und Wiedergaben einer verschobenen oder gelöschten Datei: {}',
		'The name still belongs to the ratings and plays of a moved or deleted file: $1'
	),
	whole('Umbenennen fehlgeschlagen: {}', 'Rename failed: $1'),
	whole('Zurück-Umbenennen fehlgeschlagen: {}', 'Renaming back failed: $1'),
	whole('Snapshot defekt: {}', 'Snapshot damaged: $1'),
	whole('Discogs-Cache konnte nicht gespeichert werden: {}', 'Discogs cache could not be saved: $1'),
	whole('Discogs-Anreicherung wurde abgebrochen: {}', 'Discogs enrichment was cancelled: $1'),
	whole('Zielordner konnte nicht erstellt werden: {}', 'Target folder could not be created: $1'),
	whole('Zielordner ist nicht beschreibbar: {}', 'The target folder cannot be written to: $1'),
	whole('WAL-Checkpoint fehlgeschlagen: {}', 'WAL checkpoint failed: $1'),
	whole('VACUUM INTO fehlgeschlagen: {}', 'VACUUM INTO failed: $1'),
	whole('Export fehlgeschlagen: {}', 'Export failed: $1'),
	whole('Kopieren fehlgeschlagen: {}', 'Copying failed: $1'),
	whole('Quelle ist keine Datei: {}', 'Source is not a file: $1'),
	whole('Quelle konnte nicht geöffnet werden: {}', 'Source could not be opened: $1'),
	whole('Quelle ist leer oder beschädigt: {}', 'Source is empty or damaged: $1'),
	whole('App-Data-Dir nicht verfügbar: {}', 'App data folder not available: $1'),
	whole('App-Data-Dir nicht erstellbar: {}', 'App data folder cannot be created: $1'),
	whole('Override-Datei konnte nicht geschrieben werden: {}', 'Override file could not be written: $1'),
	whole(
		'Der Datenordner ist über MAVELIN_DATA_DIR festgelegt ({}); ein neuer Ordner würde beim Neustart nicht verwendet.',
		'The data folder is set by MAVELIN_DATA_DIR ($1); a new folder would not be used after the restart.'
	),
	whole(
		"Im gewählten Ordner existiert bereits eine 'stats.db'. Wähle einen anderen Ordner — oder nutze 'DB importieren', wenn du diese Datei verwenden möchtest. (Pfad: {})",
		"The chosen folder already holds a 'stats.db'. Choose another folder — or use 'Import DB' if you want to use this file. (Path: $1)"
	),
	inside('Sender liefert keine Daten', 'Station delivers no data'),
	whole('Audio-Ausgabe konnte nicht initialisiert werden: {}', 'Audio output could not be initialised: $1'),
	whole('Sender antwortet mit HTTP {}', 'Station answers with HTTP $1'),
	whole('Radio Browser nicht erreichbar: {}', 'Radio Browser not reachable: $1'),
	whole('Programm nicht erreichbar: {}', 'Failed to reach the back end: $1'),
	whole('Programm lehnt {} ab: HTTP {}', 'Back end refused $1: HTTP $2'),
	whole('Radio Browser Fehler: {}', 'Radio Browser error: $1'),
	whole('Radio Browser Antwort ungültig: {}', 'Radio Browser answer invalid: $1'),
	whole('HTTP-Client konnte nicht erstellt werden: {}', 'HTTP client could not be created: $1'),
	...countries,
	whole('Anthropic-Anfrage fehlgeschlagen: {}', 'Anthropic request failed: $1'),
	whole('Anthropic-Antwort: {}', 'Anthropic answer: $1'),
	whole('Ollama-Anfrage fehlgeschlagen ({}): {}', 'Ollama request failed ($1): $2'),
	whole('Ollama-Antwort: {}', 'Ollama answer: $1'),
	whole('{}-Antwort: {}', '$1 answer: $2'),
	whole('{}: leere Antwort', '$1: empty answer'),
	whole('{} erreichbar ✓', '$1 reachable ✓'),
	whole('Analyse abgestürzt (defekte Datei?): {}', 'Analysis crashed (damaged file?): $1'),
	whole('Audio kann nicht dekodiert werden: {}', 'Audio cannot be decoded: $1'),
	whole('Fingerabdrücke nicht neu berechnet: {}', 'Fingerprints not recomputed: $1'),
	whole('Fingerabdrücke nicht berechnet: {}', 'Fingerprints not computed: $1'),
	whole('Nichts zu tun: {} bereits analysiert, 1 Datei nicht gefunden.', 'Nothing to do: $1 already analysed, 1 file not found.'),
	whole(
		'Nichts zu tun: {} bereits analysiert, {} Dateien nicht gefunden.',
		'Nothing to do: $1 already analysed, $2 files not found.'
	),
	whole(
		'Zu wenige Lieblingstitel (4★/5★): {} — mindestens {} nötig.',
		'Too few favourite tracks (4★/5★): $1 — at least $2 needed.'
	),
	whole('Kopie anlegen: {}', 'Create a copy: $1'),
	whole(
		'Zu wenig Trainingsdaten ({}) — mindestens {} Tracks mit mood_label brauchen',
		'Too little training data ($1) — at least $2 tracks with mood_label needed'
	),
	whole('Zu wenig Daten zum Trainieren (1 Samples, brauche mindestens 10)', 'Too little data to train (1 sample, at least 10 needed)'),
	whole(
		'Zu wenig Daten zum Trainieren ({} Samples, brauche mindestens 10)',
		'Too little data to train ($1 samples, at least 10 needed)'
	),
	...mixes,
	whole('unbekannter source kind: {}', 'unknown source kind: $1'),
	whole('unbekannter Sink-Typ: {}', 'unknown sink type: $1'),
	whole(
		"Gerät unterstützt '.{}' nicht nativ — Transcoding-Fallback nötig",
		"Device does not support '.$1' natively — transcoding fallback needed"
	),
	whole(
		'Gerät spielt {} Hz nicht nativ — Transcoding-Fallback nötig',
		'Device does not play $1 Hz natively — transcoding fallback needed'
	),
	whole("Datei '.{}' enthält {} — Transcoding-Fallback nötig", "File '.$1' holds $2 — transcoding fallback needed"),
	whole(
		'Gerät spielt {} Kanäle nicht nativ — Transcoding-Fallback nötig',
		'Device does not play $1 channels natively — transcoding fallback needed'
	),
	whole('1 Track in der lokalen Bibliothek', '1 track in the local library'),
	whole('{} Tracks in der lokalen Bibliothek', '$1 tracks in the local library'),
	whole(
		'{} konnte die Datei nicht laden (Format {} wird evtl. nicht unterstützt)',
		'$1 could not load the file (format $2 may not be supported)'
	),
	whole(
		'{} konnte die Datei nicht abspielen — erreicht er diesen PC? (Firewall/anderes Netz)',
		'$1 could not play the file — can it reach this PC? (firewall/other network)'
	),
	whole('{} hat nicht mit der Wiedergabe begonnen (Zeitüberschreitung)', '$1 did not start playing (timeout)'),
	whole('{} hat den Media-Player nicht gestartet ({})', '$1 did not start the media player ($2)'),
	whole('{} hat die Wiedergabe beendet, bevor sie begann', '$1 ended playback before it began'),
	whole("Sonos device '{}' nicht im Cache — Discovery laufen lassen", "Sonos device '$1' not in the cache — run discovery"),
	whole("DLNA device '{}' nicht im Cache", "DLNA device '$1' not in the cache"),
	whole("Chromecast '{}' nicht im Cache", "Chromecast '$1' not in the cache"),
	whole("AirPlay '{}' nicht im Cache", "AirPlay '$1' not in the cache"),
	whole(
		'{} — {} verlangt einen Code oder ein Passwort; in seinen AirPlay-Einstellungen den Zugriff ohne Code erlauben',
		'$1 — $2 asks for a code or a password; allow access without a code in its AirPlay settings'
	),
	whole('Last.fm-Fehler {}: unbekannter Fehler', 'Last.fm error $1: unknown error'),
	whole('Last.fm-Fehler {}: {}', 'Last.fm error $1: $2'),
	whole('{} (abgelehnte Anmeldungen: Token, Passwort)', '$1 (sign-ins refused: token, password)'),
	whole('Ungültige Antwort: {}', 'Invalid answer: $1'),
	whole('{} — Ungültige Antwort', '$1 — Invalid answer'),
	whole('Antwort kaputt: {}', 'Broken answer: $1'),
	whole('HTTP-Fehler: {}', 'HTTP error: $1'),
	whole('Report-Ordner fehlt: {}', 'Report folder missing: $1'),
	whole('Report nicht gefunden: {}', 'Report not found: $1'),
	whole('Absturz: {}', 'Crash: $1'),
	whole('zu viele Parameter ({}) — breche ab', 'too many parameters ($1) — giving up'),
	whole('Regelbaum zu tief (>{})', 'Rule tree too deep (>$1)'),
	whole("unbekannter Logik-Operator '{}'", "unknown logic operator '$1'"),
	whole("unbekannter Tag-Operator '{}'", "unknown tag operator '$1'"),
	whole("Sprache-Operator '{}' nicht erlaubt", "language operator '$1' not allowed"),
	whole("unbekanntes Feld '{}'", "unknown field '$1'"),
	whole("Feld '{}' erwartet ganze Zahl", "field '$1' expects a whole number"),
	whole("Feld '{}' erwartet Zahl", "field '$1' expects a number"),
	whole("Feld '{}' erwartet Text", "field '$1' expects text"),
	whole("Operator '{}' nicht erlaubt für Feld '{}'", "operator '$1' not allowed for field '$2'"),
	whole("unbekannte Sortierung '{}'", "unknown sort order '$1'"),
	whole('JSON-Serialisierung fehlgeschlagen: {}', 'JSON serialisation failed: $1'),
	whole('Update fehlgeschlagen: {}', 'Update failed: $1'),
	whole('Insert fehlgeschlagen: {}', 'Insert failed: $1'),
	whole('Delete fehlgeschlagen: {}', 'Delete failed: $1'),
	whole('Smart Playlist nicht gefunden: {}', 'Smart playlist not found: $1'),
	whole('Regel-JSON kaputt: {}', 'Rule JSON broken: $1'),
	whole('1 von 1 Titel von {} hat diesen Tag', '1 of 1 track by $1 carries this tag'),
	whole('1 von {} Titeln von {} hat diesen Tag', '1 of $1 tracks by $2 carries this tag'),
	whole('{} von {} Titeln von {} haben diesen Tag', '$1 of $2 tracks by $3 carry this tag'),
	whole('Discogs: {}', 'Discogs: $1'),
	whole('Ordner „{}“', 'Folder “$1”'),
	// "mittel" alone is ambiguous in the interface's table; here it is the tempo
	whole('{} BPM (mittel)', '$1 BPM (medium)'),
	whole('{} BPM ({})', '$1 BPM ($2)'),
	whole('Dur, {} BPM, Stimmung {}', 'major, $1 BPM, mood $2'),
	whole('{} BPM, Stimmung {}', '$1 BPM, mood $2'),
	whole('Moll, Stimmung {}', 'minor, mood $1'),
	whole('hohe Energie, Stimmung {}', 'high energy, mood $1'),
	whole('typisch für {}', 'typical of $1'),
	whole('Jahr {}', 'Year $1'),
	whole('Genre-Tag „{}“', 'Genre tag “$1”'),
	whole('Discogs-Anfrage fehlgeschlagen: {}', 'Discogs request failed: $1'),
	whole('Discogs antwortete {}', 'Discogs answered $1'),
	whole('Keine Playlist-Datei: {}', 'Not a playlist file: $1'),
	whole('Keine CSV-Datei: {}', 'Not a CSV file: $1'),
	whole('Ordner {} gehört nicht diesem Benutzer', 'Folder $1 does not belong to this user'),
	whole('Ordner {} ist ein Verweis, kein Ordner', 'Folder $1 is a link, not a folder'),
	whole('{} ist keine Bibliothek dieses Programms und bleibt unverändert', '$1 is not a library of this program and stays unchanged'),
	whole('{} ist keine Statistik dieses Programms und bleibt unverändert', '$1 is not a statistics store of this program and stays unchanged'),
	whole('{} ist keine Datei und bleibt unverändert', '$1 is not a file and stays unchanged'),
	whole('{} ist keine Einstellungsdatenbank dieses Programms und bleibt unverändert', '$1 is not a settings database of this program and stays unchanged'),
	whole('{} ist keine {} dieses Programms und bleibt unverändert', '$1 is not a database of this program and stays unchanged'),
	whole('{} verweist auf {}, das es nicht gibt, und bleibt unverändert', '$1 points to $2, which does not exist, and stays unchanged'),
	whole("Aktion '{}' nicht implementiert", "Action '$1' not implemented"),
	whole('Datei ist keine Statistik-Datenbank (es fehlen Spalten: {}).', 'The file is not a statistics database (columns missing: $1).'),
	whole('Backup ist beschädigt (quick_check: {})', 'The backup is damaged (quick_check: $1)'),
	whole('Einstellungen nicht zurückgesetzt: {}', 'Settings not reset: $1'),
	whole('{} noch nicht konfiguriert', '$1 not configured yet'),
	whole('Ungültiges Exportziel: „{}“ — bitte einen Ordner bzw. eine Datei auswählen.', 'Invalid export target: “$1” — please choose a folder or a file.'),
	whole('„{}“ gehört zu den eigenen Dateien des Programms — dort wird nichts geschrieben.', '“$1” belongs to the program\'s own files — nothing is written there.'),
	whole('„{}“ ist keine bekannte Audiodatei — umbenannt werden nur Titel der Bibliothek.', '“$1” is no known audio file — only tracks of the library are renamed.'),
	whole('Exportziel ist keine gewöhnliche Datei: „{}“', 'The export target is not a regular file: “$1”'),
	whole('Das Protokoll von {} ließ sich nicht lesen ({}) und liegt jetzt unter {}; {} öffnet ohne es.', 'The log of $1 could not be read ($2) and is now at $3; $4 opens without it.'),
	whole('{} ist beschädigt ({}) und liegt jetzt unter {}; begonnen wird mit einer neuen {}.', '$1 is damaged ($2) and is now at $3; starting with a new $4.'),
	whole('{} ist beschädigt ({}) und liegt jetzt unter {}; an ihre Stelle tritt {} aus der Android-Sicherung.', '$1 is damaged ($2) and is now at $3; $4 from the Android backup takes its place.'),
	whole('Die Statistik aus der Android-Sicherung wurde nicht wiederhergestellt ({}).', 'The statistics from the Android backup were not restored ($1).'),
	whole('Die Einstellungen aus der Android-Sicherung wurden nicht wiederhergestellt ({}).', 'The settings from the Android backup were not restored ($1).'),
	whole('Der gewählte Datenordner {} ist nicht erreichbar; verwendet wird {}.', 'The chosen data folder $1 cannot be reached; $2 is used instead.'),
	whole(
		'Der Datenbank-Import wurde nicht angewendet ({}). Er bleibt vorgemerkt und wird beim nächsten Start erneut versucht.',
		'The database import was not applied ($1). It stays pending and is tried again at the next start.'
	),
	whole('Die importierte {} ließ sich nicht öffnen ({}) und nicht beiseitelegen: {}', 'The imported $1 could not be opened ($2) nor set aside: $3'),
	whole('Die wiederhergestellte {} ließ sich nicht öffnen ({}) und nicht beiseitelegen: {}', 'The restored $1 could not be opened ($2) nor set aside: $3'),
	whole('Die importierte {} ließ sich nicht öffnen ({}) und liegt jetzt unter {}. {}', 'The imported $1 could not be opened ($2) and is now at $3. $4'),
	whole('Die wiederhergestellte {} ließ sich nicht öffnen ({}) und liegt jetzt unter {}. {}', 'The restored $1 could not be opened ($2) and is now at $3. $4'),
	whole('Die vorherige Datenbank bleibt unter {} ({}).', 'The previous database stays at $1 ($2).'),
	prefixed('Änderungen eines anderen Geräts abgelehnt', 'Changes of another device refused'),
	prefixed('Zu viele wartende Einträge von diesem Gerät: höchstens {} Einträge und {} MiB für Titel, die hier fehlen', 'Too many waiting entries from this device: at most $2 entries and $3 MiB for tracks missing here'),
	prefixed('Zu viele Wiedergaben von diesem Gerät: höchstens {} je Seite und {} je Tag für Titel, die hier bekannt sind', 'Too many plays from this device: at most $2 per page and $3 per day for tracks known here'),
	whole('Einträge mit einer Zeit mehr als einen Tag voraus warten: {} — bitte Datum und Uhrzeit von {} und diesem Gerät prüfen', 'Entries dated more than a day ahead are waiting: $1 — please check the date and time of $2 and this device'),
	whole('Für die Aufgabe ließ sich kein Thread starten: {}', 'No thread could be started for the task: $1')
];
