// German texts whose key is written for a count above one only: the key stays what the views
// and the English table look up, and a count of one takes the singular form here
// ("1 Titel läuft", not "1 Titel laufen"). The form is chosen by `n` as in the English table.
export const DE: Readonly<Record<string, string>> = Object.assign(Object.create(null), {
	'{n} Titel laufen als Nächstes': '{n} Titel läuft als Nächstes | {n} Titel laufen als Nächstes',
	'{n} waren schon im Ordner': '{n} war schon im Ordner | {n} waren schon im Ordner',
	'✓ {added} neue Tracks an Queue angehängt (von {total} gefilterte).':
		'✓ {added} neuer Track an Queue angehängt (von {total} gefilterte). | ✓ {added} neue Tracks an Queue angehängt (von {total} gefilterte).',
	'„{name}" gelöscht — {rows} Statistik-Einträge entfernt.':
		'„{name}" gelöscht — {rows} Statistik-Eintrag entfernt. | „{name}" gelöscht — {rows} Statistik-Einträge entfernt.',
	// a folder of one file has no "all"
	'Alle {n} hinzufügen': '{n} hinzufügen | Alle {n} hinzufügen',
	// a group of two keeps one copy: "Alle 1 schlechteren" is no German
	'Alle {n} schlechteren löschen': 'Die schlechtere löschen | Alle {n} schlechteren löschen',
	'{n} Track(s) konnten nicht geschrieben werden — Details in der Konsole.':
		'{n} Track konnte nicht geschrieben werden — Details in der Konsole. | {n} Track(s) konnten nicht geschrieben werden — Details in der Konsole.',
	'Keiner der Titel konnte gelesen werden.': 'Der Titel konnte nicht gelesen werden. | Keiner der Titel konnte gelesen werden.'
});
