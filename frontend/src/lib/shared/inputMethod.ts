// Keys that an input method takes while it composes a text (a Japanese or Chinese word, a
// letter built of several keys): the Enter that takes the word into the field and the Escape
// that drops it are the method's, not the field's.

type KeyFacts = Pick<KeyboardEvent, 'key' | 'isComposing' | 'keyCode'>;

/** Whether `e` belongs to a composition. 229 is the key code WebKit gives the Enter that ends one, once it has ended. */
export const composingKey = (e: Pick<KeyboardEvent, 'isComposing' | 'keyCode'>): boolean => e.isComposing || e.keyCode === 229;

/** Enter or Escape typed into a text field (a search, a name); null for any other key and for a composition's. */
export function searchFieldKey(e: KeyFacts): 'enter' | 'escape' | null {
	if (composingKey(e)) return null;
	return e.key === 'Enter' ? 'enter' : e.key === 'Escape' ? 'escape' : null;
}
