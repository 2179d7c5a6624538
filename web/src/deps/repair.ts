// The single-package repair offer a render stopped on a missing import
// carries (`dependency_repair` of its error), and the targets a package
// can go into from it.
import { ApiError } from '../api';

export interface OfferTarget {
  kind: string;
  venv?: string;
  python?: string;
  available?: boolean | null;
  reason?: string;
  creates_environment?: boolean;
  modifies_user_environment?: boolean;
}

export interface RepairOffer {
  import_name: string;
  script: string;
  requirement: { requirement: string; distribution: string; installable?: boolean } | null;
  rounds_remaining?: number;
  targets?: OfferTarget[];
  not_pip_installable?: { label: string; hint: string };
  code?: string;
}

const INSTALL_TARGETS = ['project_venv', 'quorvel_managed'];

// The single-package offer a failed render carries, when it has one.
export function repairOfferOf(error: unknown): RepairOffer | null {
  if (!(error instanceof ApiError) || error.code !== 'missing_dependency') return null;
  const o = error.body.dependency_repair as RepairOffer | undefined;
  return o && typeof o === 'object' && typeof o.import_name === 'string' && typeof o.script === 'string' ? o : null;
}

// The targets a package can be installed into; an offer that could not
// resolve the module lists none, and the managed environment takes a
// package the user names.
export function installTargets(offer: RepairOffer): OfferTarget[] {
  const listed = (offer.targets ?? []).filter((t) => INSTALL_TARGETS.includes(t.kind));
  if (listed.length || offer.requirement) return listed;
  return [{ kind: 'quorvel_managed' }];
}

