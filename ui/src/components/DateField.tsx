// A day picked from a month calendar and shown as the interface language
// writes dates. The web engine draws its own date control in the system's
// language whatever the page's (a Chinese page showed 05/01/2024), so the
// page draws this one. The value is "YYYY-MM-DD", as the native control's.
//
// The button opens the month of the chosen day (today's when none); arrows
// move a day or a week, Page Up and Page Down a month, Enter picks, Escape or
// a click outside closes without a change.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { getLanguage, t } from '../i18n';
import { addDays, addMonths, dayOf, dayText, formatDay, monthGrid, monthTitle, parseDay, weekdayNames, type Day } from '../lib/calendarDays';

interface DateFieldProps {
  value: string;
  onValue: (value: string) => void;
  /** The field's name for assistive technology (the visible label sits beside it). */
  label: string;
  id?: string;
  'aria-describedby'?: string;
  'data-testid'?: string;
}

const KEY_STEPS: Record<string, (day: Day) => Day> = {
  ArrowLeft: (day) => addDays(day, -1),
  ArrowRight: (day) => addDays(day, 1),
  ArrowUp: (day) => addDays(day, -7),
  ArrowDown: (day) => addDays(day, 7),
  PageUp: (day) => addMonths(day, -1),
  PageDown: (day) => addMonths(day, 1),
};

export function DateField({ value, onValue, label, id, 'aria-describedby': describedBy, 'data-testid': testId }: DateFieldProps): JSX.Element {
  const language = getLanguage();
  const [open, setOpen] = useState(false);
  // The day the keyboard is on while the calendar is open.
  const [focus, setFocus] = useState<Day>(() => parseDay(value) ?? dayOf(new Date()));
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const grid = useRef<HTMLDivElement>(null);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  useEffect(() => {
    if (open) grid.current?.querySelector<HTMLButtonElement>('[data-focus=true]')?.focus();
  }, [open, focus]);

  const toggle = () => {
    if (!open) setFocus(parseDay(value) ?? dayOf(new Date()));
    setOpen(!open);
  };
  const pick = (day: Day) => {
    onValue(dayText(day));
    close(true);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const step = KEY_STEPS[event.key];
    if (step) {
      event.preventDefault();
      setFocus(step(focus));
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    }
  };

  const shown = formatDay(value, language);
  const chosen = parseDay(value);
  const today = dayText(dayOf(new Date()));
  return (
    <div class="date-field" ref={root} data-testid={testId}>
      <button
        ref={button}
        id={id}
        type="button"
        class="input date-field-button"
        aria-haspopup="dialog"
        aria-expanded={open ? 'true' : 'false'}
        aria-label={shown ? `${label}: ${shown}` : label}
        aria-describedby={describedBy}
        onClick={toggle}
      >
        <span class="date-field-value" data-value={value}>
          {shown || t('common.chooseDate')}
        </span>
      </button>
      {open ? (
        <div class="date-field-popover" role="dialog" aria-label={label} onKeyDown={onKeyDown}>
          <div class="date-field-head">
            <button type="button" class="date-field-step" aria-label={t('common.previousMonth')} onClick={() => setFocus(addMonths(focus, -1))}>
              ‹
            </button>
            <span class="date-field-month" aria-live="polite">
              {monthTitle(focus.year, focus.month, language)}
            </span>
            <button type="button" class="date-field-step" aria-label={t('common.nextMonth')} onClick={() => setFocus(addMonths(focus, 1))}>
              ›
            </button>
          </div>
          <div class="date-field-grid" role="grid" ref={grid}>
            {weekdayNames(language).map((name) => (
              <span key={name} class="date-field-weekday" role="columnheader">
                {name}
              </span>
            ))}
            {monthGrid(focus.year, focus.month, language).map(({ day, inMonth }) => {
              const text = dayText(day);
              const classes = ['date-field-day', inMonth ? '' : 'date-field-other', text === today ? 'date-field-today' : '', chosen && text === dayText(chosen) ? 'date-field-chosen' : '']
                .filter(Boolean)
                .join(' ');
              const focused = text === dayText(focus);
              return (
                <button
                  key={text}
                  type="button"
                  role="gridcell"
                  class={classes}
                  tabIndex={focused ? 0 : -1}
                  data-focus={focused ? 'true' : undefined}
                  data-day={text}
                  aria-selected={chosen && text === dayText(chosen) ? 'true' : 'false'}
                  aria-label={formatDay(text, language)}
                  onClick={() => pick(day)}
                  onKeyDown={(event) => {
                    if (event.key !== 'Enter' && event.key !== ' ') return;
                    event.preventDefault();
                    pick(day);
                  }}
                >
                  {day.day}
                </button>
              );
            })}
          </div>
        </div>
      ) : null}
    </div>
  );
}
