// The settings panel's sections, the devices, sources, moved-files, licence and legal views.
export default {
	'{n} verschobene Datei wiedergefunden — Bewertungen und Wiedergaben übernommen. | {n} verschobene Dateien wiedergefunden — Bewertungen und Wiedergaben übernommen.':
		'{n} moved file found again — ratings and plays carried over. | {n} moved files found again — ratings and plays carried over.',
	'{n} Titel neu verknüpft — Bewertungen und Wiedergaben übernommen.': '{n} tracks relinked — ratings and plays carried over.',
	'Bewertete oder gespielte Titel, deren Datei nicht mehr am gespeicherten Ort liegt, werden in der Bibliothek gesucht — am Inhalt, auch wenn die Datei umbenannt wurde. Sichere Treffer übernimmt Mavelin nach jedem Bibliotheks-Scan automatisch.':
		'Rated or played tracks whose file is no longer where it was stored are searched for in the library — by content, even if the file was renamed. Mavelin takes over sure matches automatically after every library scan.',
	'Jetzt suchen': 'Search now',
	'Suche…': 'Searching…',
	'Alles in Ordnung — jede bewertete Datei liegt an ihrem Ort.': 'All good — every rated file is where it belongs.',
	'Gefunden ({n})': 'Found ({n})',
	'war: {path}': 'was: {path}',
	'jetzt: {path}': 'now: {path}',
	'Inhalt und Länge identisch': 'Same content and length',
	'Wahrscheinlich — bitte prüfen': 'Probable — please check',
	'{n} übernehmen': 'Apply {n}',
	'Nicht gefunden ({n}) — liegen außerhalb der Bibliotheksordner oder wurden gelöscht': 'Not found ({n}) — outside the library folders or deleted',
	'Liegt die Datei in einem anderen Ordner: diesen unter Einstellungen → Bibliothek hinzufügen; nach dem Scan wird sie automatisch zugeordnet.':
		'If the file is in another folder, add that folder under Settings → Library; after the scan it is matched automatically.'
} satisfies Record<string, string>;
