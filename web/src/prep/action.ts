// An action a preparation session's report offers (run, cancel, check
// again, prepare dependencies…) with the impact the engine issued for it,
// as the session's card and its dependency offer read it.
import type { ImpactRecord } from '../deps/impact';

export interface SessionAction {
  id: string;
  kind: 'run' | 'cancel' | 'recheck' | 'prepare_dependencies' | 'run_when_ready' | 'confirm_native_run' | string;
  config_revision: number;
  impact: (ImpactRecord & {
    impact_digest?: string;
    writes_to_project?: string[];
    script_arguments?: number;
    script_writes?: { declared_output_arguments?: number; cwd_mode?: string };
    run_intent?: { max_packages?: number; max_installs?: number; target_kind?: string };
  }) | null;
  confirm_token?: string;
}
