/*
 * Lists the elements of the page whose text is cut off without an ellipsis:
 * anything that overflows a box hiding its overflow, unless that box ends its
 * one line in an ellipsis, and anything wider than the window (the page never
 * scrolls). Areas that scroll by themselves cut nothing. An expression: the
 * browser tests and the shell's tests evaluate it in the page as it stands.
 */
(() => {
  const cut = [];
  const name = (el) => {
    const classes = String(el.className).trim().replace(/\s+/g, '.');
    return `${el.tagName.toLowerCase()}${classes ? `.${classes}` : ''} "${(el.textContent || '').trim().slice(0, 60)}"`;
  };
  if (document.documentElement.scrollWidth > window.innerWidth) cut.push('the page is wider than the window');
  for (const el of document.querySelectorAll('body *')) {
    if (!(el instanceof HTMLElement) || el.scrollWidth <= el.clientWidth) continue;
    const style = getComputedStyle(el);
    if (style.overflowX !== 'hidden' && style.overflowX !== 'clip') continue;
    const field = el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement;
    const oneLine = style.whiteSpace === 'nowrap' || style.whiteSpace === 'pre';
    /* An ellipsis ends a line of text; a box inside (a row of buttons, a
       block) that runs past the edge is cut all the same. */
    const inner = el.getBoundingClientRect().right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    const boxCut = [...el.children].some(
      (c) => getComputedStyle(c).display !== 'inline' && c.getBoundingClientRect().right > inner + 0.5,
    );
    if (style.textOverflow === 'ellipsis' && (oneLine || field) && !boxCut) continue;
    cut.push(name(el));
  }
  return cut;
})()
