// The privacy statement and the imprint, one document per language. They are documents,
// not interface texts: they do not go through the translation table.
export interface LegalSection {
	heading?: string;
	paragraphs: string[];
}
export type LegalDocId = 'privacy' | 'imprint';

const PRIVACY_DE: LegalSection[] = [
	{ paragraphs: ['Mavelin braucht kein Konto. Es gibt keine Werbung, keine Analyse, kein Tracking und keine automatische Update-Prüfung. Mavelin sendet selbst keine Absturzberichte; Abstürze des Desktop-Programms landen nur in einer Log-Datei auf diesem Gerät.'] },
	{ heading: 'Was auf dem Gerät bleibt', paragraphs: ['Bibliothek, Hörverlauf, Statistiken, Bewertungen, Tags, Klangmerkmale und Einstellungen bleiben auf diesem Gerät.', 'Passwörter, Tokens und API-Keys liegen nur im Schlüsselbund des Betriebssystems. Gibt es keinen, werden sie nicht gespeichert.'] },
	{ heading: 'Online-Funktionen', paragraphs: [
		'Jede Online-Funktion sendet nur die hier genannten Daten; dabei erhält der jeweilige Dienst auch deine IP-Adresse.',
		'Online-Metadaten (nur nach Zustimmung): Interpret und Titel gehörter Titel an Discogs und MusicBrainz.\nSongtexte automatisch (nur nach Zustimmung): Interpret, Titel, Album und Dauer an LRCLIB und MusicBrainz; sonst nur, wenn du „Online suchen“ tippst.',
		'Radio-Verzeichnis: deine Suchbegriffe und Filter an das Radio-Browser-Verzeichnis, ebenso die Adresse eines Senders, den du über seine Adresse hinzufügst.\nRadio-Senderprüfung: die Adresse eines Senders wird direkt beim Sender abgefragt, um zu prüfen, ob der Stream läuft.',
		'Scrobbling (nur wenn eingerichtet): Interpret, Titel, Album, Dauer und Zeitpunkt gehörter Titel an ListenBrainz bzw. Last.fm.\nKI-Assistent (nur wenn eingerichtet): die Angaben zum gewählten Titel an Anthropic oder an deinen eigenen Ollama-Server.',
		'Titelerkennung: Interpret und Titel aus den Tags des Titels, sonst aus seinem Dateinamen, an MusicBrainz, nur wenn du sie startest.\nEigene Medienserver: Anmeldedaten und Suchanfragen nur an die Server, die du einträgst.\nPlex-Anmeldung (nur wenn du sie startest): Anmeldung und Abfrage deiner Server laufen über dein Plex-Konto bei plex.tv.',
		'Netzwerk-Wiedergabe: Stream-Adressen an das Gerät im eigenen Netz, das du auswählst.\nGekoppelte Geräte: Bewertungen, Tags, Wiedergaben und Statistiken nur an Geräte, die du gekoppelt hast, verschlüsselt.\nSuchlinks: öffnest du einen Suchlink, erhält die Website im Browser den Suchbegriff.'
	] },
	{ paragraphs: ['Stand: 31. Dezember 2026'] }
];

const PRIVACY_EN: LegalSection[] = [
	{ paragraphs: ['Mavelin needs no account. There is no advertising, no analytics, no tracking and no automatic update check. Mavelin sends no crash reports itself; crashes of the desktop program go only to a log file on this device.'] },
	{ heading: 'What stays on the device', paragraphs: ['Library, listening history, statistics, ratings, tags, sound features and settings stay on this device.', "Passwords, tokens and API keys are kept only in the operating system's credential store. Where there is none, they are not stored."] },
	{ heading: 'Online functions', paragraphs: [
		'Each online function sends only the data named here; the service also receives your IP address.',
		'Online metadata (only after consent): artist and title of played tracks to Discogs and MusicBrainz.\nAutomatic lyrics (only after consent): artist, title, album and duration to LRCLIB and MusicBrainz; otherwise only when you tap “Search online”.',
		"Radio directory: your search terms and filters to the Radio Browser directory, and the address of a station you add by its address.\nRadio station check: a station's address is requested from the station itself to check that its stream runs.",
		'Scrobbling (only when set up): artist, title, album, duration and time of played tracks to ListenBrainz or Last.fm.\nAI assistant (only when set up): the details of the chosen track to Anthropic or to your own Ollama server.',
		"Track identification: artist and title from the track's tags, or else from its file name, to MusicBrainz, only when you start it.\nYour own media servers: sign-in data and searches only to the servers you enter.\nPlex sign-in (only when you start it): signing in and looking up your servers go through your Plex account at plex.tv.",
		'Network playback: stream addresses to the device in your own network that you choose.\nPaired devices: ratings, tags, plays and statistics only to devices you paired, encrypted.\nSearch links: when you open a search link, the website in your browser receives the search term.'
	] },
	{ paragraphs: ['Version: 31 December 2026'] }
];

// The provider's identification is filled in by whoever ships the program.
const IMPRINT_DE: LegalSection[] = [
	{ heading: 'Anbieter', paragraphs: ['Die Angaben zum Anbieter (Name, Anschrift, Kontakt) trägt ein, wer dieses Programm veröffentlicht.'] },
	{ heading: 'Haftung', paragraphs: ['Für die Inhalte externer Dienste und Links sind deren Betreiber verantwortlich.'] }
];
const IMPRINT_EN: LegalSection[] = [
	{ heading: 'Provider', paragraphs: ["The provider's details (name, address, contact) are filled in by whoever publishes this program."] },
	{ heading: 'Liability', paragraphs: ['The operators of external services and links are responsible for their content.'] }
];

export function legalDocument(doc: LegalDocId, language: string): LegalSection[] {
	const en = language === 'en';
	if (doc === 'imprint') return en ? IMPRINT_EN : IMPRINT_DE;
	return en ? PRIVACY_EN : PRIVACY_DE;
}
