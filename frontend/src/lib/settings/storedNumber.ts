// A number kept as text in the settings store. Hand edits and older versions leave texts such
// as "+4", "1e400" or "inf" there, and the engine reads some of these settings too: the page
// reads them by the engine's rule (the back end's settings/stored_number), else a slider
// showed one value while the engine played with another.

// A decimal number and nothing else: "abc", "", "1e", "0x10", "inf" and "12px" do not read as one.
const DECIMAL = /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/;

/**
 * The text as a decimal number held to min..max: one too large for a double is the end it
 * leans towards ("1e400" is max, "-1e400" min), one too small is 0. Null for a text that is
 * no decimal number; the reader keeps its default then.
 */
export function storedNumber(text: string | null | undefined, min = -Infinity, max = Infinity): number | null {
	if (text == null || !DECIMAL.test(text)) return null;
	return Math.min(max, Math.max(min, Number(text)));
}
