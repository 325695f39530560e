// Words shared by many views.
export default {
	'Titel': 'Title',
	'Titel@@tracks': 'Tracks',
	'{n} Titel': '{n} track | {n} tracks',
	'Ordner': 'Folder',
	'Ordner@@folders': 'Folders',
	'Künstler': 'Artist',
	'Künstler@@artists': 'Artists',
	'Album': 'Album',
	'Tage@@n': 'day | days',
	'{n} Stern | {n} Sterne': '{n} star | {n} stars',
	'Abbrechen': 'Cancel',
	'Speichern': 'Save',
	'Schließen': 'Close',
	'Entfernen': 'Remove',
	'Entfernen@@clear': 'Clear',
	'Zufällig': 'Random',
	'Zufällig@@order': 'Shuffle',
	'Als Nächstes': 'Up next',
	'Als Nächstes@@action': 'Play next',
	'mittel@@tempo': 'medium',
	'mittel@@klang': 'balanced'
} satisfies Record<string, string>;
