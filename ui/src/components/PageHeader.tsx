// The top block of a page under the frame's title: what the page is for, and the
// page's own actions on the right.

import type { ComponentChildren, JSX } from 'preact';

interface PageHeaderProps {
  description?: string;
  actions?: ComponentChildren;
}

export function PageHeader({ description, actions }: PageHeaderProps): JSX.Element {
  return (
    <div class="page-header">
      {description ? <p class="page-description">{description}</p> : <span />}
      {actions ? <div class="page-actions">{actions}</div> : null}
    </div>
  );
}
