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
	'Vergrößern': 'Expand'
} satisfies Record<string, string>;
