// Dialogs opened from several views: welcome notice, pickers, similar tracks, enrichment,
// smart playlists, duplicates and the mini player.
export default {
	'♪ Willkommen bei Mavelin': '♪ Welcome to Mavelin',
	'{count} Tracks': '{count} tracks',
	'Daten der bisherigen Installation übernommen': 'Data of the previous installation carried over',
	'— Ratings, Play-Counts und Analyse-Daten wurden aus {folder} übernommen. Die bisherige Installation bleibt unverändert und kann deinstalliert werden.':
		'— ratings, play counts and analysis data were carried over from {folder}. The previous installation stays unchanged and can be uninstalled.',
	'Statistik aus der Android-Sicherung wiederhergestellt': 'Statistics restored from the Android backup',
	'— Bewertungen, Play-Counts und Tags sind zurück. Gekoppelte Geräte bitte neu koppeln und Musikordner neu freigeben; Fingerprints und Audio-Analyse berechnet die App im Hintergrund neu.':
		'— ratings, play counts and tags are back. Please pair your devices again and share the music folders again; fingerprints and audio analysis are recomputed in the background.',
	'Bestehende Statistik-DB übernommen': 'Existing statistics database kept',
	'aus deinem gewählten Ordner': 'from the folder you chose',
	'— Ratings, Play-Counts & Analyse-Daten bleiben erhalten. Eine Neuinstallation oder ein Update überschreibt deine Datenbank nie.':
		'— ratings, play counts & analysis data are kept. A reinstall or an update never overwrites your database.',
	'Daten der bisherigen Installation noch nicht übernommen': 'Data of the previous installation not carried over yet',
	'Die Übernahme ist fehlgeschlagen ({error}). Schließe die bisherige Mavelin-Version und starte diese App neu — die Übernahme wird dann wiederholt, solange du hier noch nichts bewertet oder abgespielt hast.':
		'The carry-over failed ({error}). Close the previous Mavelin version and restart this app — the carry-over is retried as long as you have not rated or played anything here.',
	'Neue Statistik-DB wird angelegt': 'Creating a new statistics database',
	'Ratings, Play-Counts & Analyse-Daten werden ab jetzt im Hintergrund aufgebaut. Sie liegen geschützt im App-Datenordner und bleiben bei späteren Updates erhalten.':
		'Ratings, play counts & analysis data are built up in the background from now on. They are kept safe in the app data folder and survive later updates.',
	'Daten der bisherigen Mavelin-App: dort „Datenbank → ⬇ Backup“, hier „⬆ Import“.':
		'Data of the previous Mavelin app: there “Database → ⬇ Backup”, here “⬆ Import”.',
	'Was dabei ist': "What's included",
	'Empfehlungen aus deinen Hörgewohnheiten': 'Recommendations from your listening habits',
	'Audio-Analyse: BPM · Tonart · Chroma · MFCC': 'Audio analysis: BPM · key · chroma · MFCC',
	'Songtexte aus Datei, .lrc und LRCLIB': 'Lyrics from file, .lrc and LRCLIB',
	"Los geht's": "Let's go",
	'Theme-Auswahl': 'Theme selection',
	'Wähle ein Theme.': 'Choose a theme.',
	'kein Titel': 'no title',
	'Vergrößern': 'Expand',
	'„{name}" endgültig löschen?': 'Delete “{name}” for good?',
	'{n} Titel endgültig löschen?': 'Delete {n} tracks for good?',
	'Bewertung, Wiedergaben und die gesamte Statistik werden entfernt. Die Datei selbst bleibt auf der Festplatte liegen.':
		'Rating, plays and all statistics are removed. The file itself stays on the disk.',
	'Endgültig löschen': 'Delete for good',
	'Löschen': 'Delete',
	'Löschen fehlgeschlagen: {error}': 'Delete failed: {error}',
	'„{name}" gelöscht — {rows} Statistik-Einträge entfernt.': '“{name}” deleted — {rows} statistics entries removed.',
	'{n} Titel gelöscht — {rows} Statistik-Einträge entfernt.': '{n} tracks deleted — {rows} statistics entries removed.',
	'Duplikat-Finder': 'Duplicate finder',
	'Duplikate — gleicher Titel, mehrere Dateien': 'Duplicates — same title, several files',
	'Suche Duplikate …': 'Searching for duplicates …',
	'Suche fehlgeschlagen: {error}': 'Search failed: {error}',
	'Keine Duplikate gefunden. Verglichen wird über Künstler + Titel — Dateien ohne diese Tags kann die Suche nicht zuordnen.':
		'No duplicates found. Tracks are compared by artist + title — files without these tags cannot be matched.',
	'{n} Gruppe. Die beste Version steht jeweils oben (nach Bitrate). „Löschen" entfernt Bewertung und Statistik der Kopie — die Datei bleibt auf der Festplatte. | {n} Gruppen. Die beste Version steht jeweils oben (nach Bitrate). „Löschen" entfernt Bewertung und Statistik der Kopie — die Datei bleibt auf der Festplatte.':
		'{n} group. The best version is on top of each (by bit rate). “Delete” removes rating and statistics of the copy — the file stays on the disk. | {n} groups. The best version is on top of each (by bit rate). “Delete” removes rating and statistics of the copy — the file stays on the disk.',
	'★ beste': '★ best',
	'Datei fehlt': 'File missing',
	'{n} Wdg.': '{n} plays',
	'Alle {n} schlechteren löschen': 'Delete all {n} worse ones',
	'Ausgabegerät': 'Output device',
	'Ausgabegerät auswählen': 'Choose output device',
	'Lokal (dieses Handy)': 'Local (this phone)',
	'Mavelin-Audio-Ausgabe': 'Mavelin audio output',
	'aktiv': 'active',
	'suche …': 'searching …',
	'↻ Suchen': '↻ Search',
	'Sonos · Multi-Room fähig': 'Sonos · multi-room capable',
	'Multi-Room-Gruppe': 'Multi-room group',
	'Kein Netzwerk-Ausgabegerät gefunden. Stell sicher, dass Sonos, Chromecast, DLNA- oder AirPlay-Geräte im gleichen WLAN sind und klick „↻ Suchen".':
		'No network output device found. Make sure Sonos, Chromecast, DLNA or AirPlay devices are on the same Wi-Fi and click “↻ Search”.',
	'Wähle zusätzliche Lautsprecher, die synchron mit {name} wiedergeben sollen.': 'Choose additional speakers to play in sync with {name}.',
	'Gruppe aktualisiert': 'Group updated',
	'Anwenden': 'Apply'
} satisfies Record<string, string>;
